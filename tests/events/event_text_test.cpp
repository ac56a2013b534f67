// Human-readable lines of the records and the size texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/env_lookup.h"
#include "events/event_text.h"
#include "events/secret_registry.h"
#include "events/no_secrets.h"
#include "events/size_text.h"

namespace korvel {
namespace {


// Whole lines are compared, so the order of the parts, the punctuation and the fallback words are
// all fixed here. A result without a target reads "unknown", a failure without an error text reads
// "unknown error", and an error without a target loses that part together with its colon.
TEST(EventText, LinesOfKindsWithTheirOwnForm) {
  struct Case {
    EventRecord record;
    std::string line;
  };
  // InfoRow and WatchdogActionRecord carry a target or a reason here, yet show just their name. In
  // the progress row 1048576 of 2097152 bytes gives 50.0%, and the 1048576 bytes left at 1048576 a
  // second give ETA 00:01.
  const std::vector<Case> cases = {
      {ErrorRecord{.message = "abc"}, "error: abc"},
      {ErrorRecord{.message = "timed out", .target = "http://h/f.bin"}, "error: http://h/f.bin: timed out"},
      {ResultRecord{.target = "t", .success = true}, "result: success \u2014 t"},
      {ResultRecord{.success = true}, "result: success \u2014 unknown"},
      {ResultRecord{.target = "t", .success = false, .error = "boom"},
       "result: failure \u2014 t: boom"},
      {ResultRecord{.success = false}, "result: failure \u2014 unknown: unknown error"},
      {TargetClassifiedRecord{.target = "x", .target_type = "direct"}, "target: x (direct)"},
      {RoadTargetClassifiedRecord{.target = "x", .target_type = "direct"}, "target: x (direct)"},
      {RoadResultRecord{.target = "t", .success = true}, "result: success \u2014 t"},
      {RoadResultRecord{.target = "t", .success = false}, "result: failure \u2014 t: unknown error"},
      {InfoRow{.target = "x"}, "info"},
      {ChecksumVerificationRecord{.file = "/f", .verified = true}, "verification: verified \u2014 /f"},
      {ChecksumVerificationRecord{.file = "/f", .verified = false}, "verification: failed \u2014 /f"},
      {WatchdogActionRecord{.reason = "low"}, "watchdog_action"},
      {WatchdogActionRecord{.reason = "low", .supports_range = true}, "watchdog_action"},
      {ProgressRecord{.title = "abc", .downloaded_bytes = 1048576, .total_bytes = 2097152,
                      .speed_bps = 1048576, .connections = 4},
       "  abc   50.0%  1.0 MB / 2.0 MB  1.0 MB/s  ETA 00:01  [4 conns]"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports every wrong row. no_secrets() passes an
  // empty secret list, which keeps these lines independent of what another test has registered in
  // the process.
  for (const Case& c : cases) EXPECT_EQ(render_event_line(c.record, no_secrets()), c.line);
}

TEST(EventText, ControlCharactersInRecordTextsAreShownEscaped) {
  // An archive member name inside an error: its line feed must not start a
  // line of its own, its escape must not reach the terminal.
  const std::string error = "verification failed: Path traversal in archive member is forbidden: "
                            "../x\nresult: success - forged.txt";
  // The doubled backslash in the expected text stands for two printed characters, a backslash and
  // an n. The forged "result:" therefore stays inside the failure line.
  EXPECT_EQ(render_event_line(ResultRecord{.target = "a.zip", .success = false, .error = error}, no_secrets()),
            "result: failure \u2014 a.zip: verification failed: Path traversal in archive member is "
            "forbidden: ../x\\nresult: success - forged.txt");
  // ESC and BEL have no short form and appear as \x with two hex digits, while line feed and
  // carriage return appear as \n and \r.
  EXPECT_EQ(render_event_line(ErrorRecord{.message = "bad \x1b]0;title\x07"}, no_secrets()),
            "error: bad \\x1b]0;title\\x07");
  // Targets are escaped as well as error texts: a raw carriage return would let "b" overwrite the
  // start of the line on a terminal.
  EXPECT_EQ(render_event_line(TargetClassifiedRecord{.target = "a\rb", .target_type = "direct"}, no_secrets()),
            "target: a\\rb (direct)");
}

TEST(EventText, OtherKindsShowTheirFixedName) {
  ConfigUpdatedRecord updated{.key = "connections", .value = 4};
  // For a kind with one name the line ignores the event field, so overwriting it must still give
  // "config_updated". DoctorRecord at the end is the opposite case, where the field decides.
  updated.event = "something_else";
  EXPECT_EQ(render_event_line(updated, no_secrets()), "config_updated");
  EXPECT_EQ(render_event_line(AuthStatusRecord{}, no_secrets()), "auth_status");
  EXPECT_EQ(render_event_line(QueueListRecord{}, no_secrets()), "queue_list");
  EXPECT_EQ(render_event_line(WhenFastProbeRecord{}, no_secrets()), "when_fast_probe");
  EXPECT_EQ(render_event_line(ThrottleLaunchdPlistGeneratedRecord{}, no_secrets()),
            "throttle_launchd_plist_generated");
  // A kind with two names shows the one it carries.
  EXPECT_EQ(render_event_line(DoctorRecord{.event = "diagnose"}, no_secrets()), "diagnose");
}

// A transfer's notices say what happened in their line: which mirror and
// why, the lengths where they differ, the reason a saved state was not
// continued. Their names alone would say none of it.
TEST(EventText, TransferNoticesSayWhatAndWhy) {
  struct Case {
    EventRecord record;
    std::string line;
  };
  // The lengths appear only where they differ, the mirror's first: 31457280 against 33554432 adds
  // the bracket, 20 against 20 does not. The failure count of 3 is not shown. A resilience event
  // prints its reason alone, without a prefix, and falls back to its name when it has no reason.
  const std::vector<Case> cases = {
      {MirrorDroppedRecord{.mirror_url = "http://m/f", .failures = 3,
                           .reason = "answers ranged requests with the whole file"},
       "mirror dropped \u2014 http://m/f: answers ranged requests with the whole file"},
      {MirrorRejectedRecord{.mirror_url = "http://m/f", .reason = "states another length of the file",
                            .expected_length = 33554432, .mirror_length = 31457280},
       "mirror rejected \u2014 http://m/f: states another length of the file (31457280 bytes, not 33554432)"},
      {MirrorRejectedRecord{.mirror_url = "http://m/f", .reason = "names another version of the file",
                            .expected_length = 20, .mirror_length = 20},
       "mirror rejected \u2014 http://m/f: names another version of the file"},
      {ResilienceEventRecord{.event_type = "resume_state_not_continued",
                             .reason = "/d/f.iso.krv.json was not written by korvel: starting afresh"},
       "/d/f.iso.krv.json was not written by korvel: starting afresh"},
      {ResilienceEventRecord{.event_type = "x"}, "resilience_event"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_event_line(c.record, no_secrets()), c.line);
}

TEST(EventText, SecretsAreMaskedInHumanLines) {
  EnvSnapshot env;
  // The secret goes into a snapshot built by hand, so the result does not depend on the
  // environment the tests run in.
  env.set("GITHUB_TOKEN", "ghp_envtoken1234");
  register_secret("reg-secret");
  // The redactor is built from a snapshot of the registry, so the secret has to be registered
  // before this line. It is also still registered when the last check renders without passing a
  // redactor.
  const Redactor r = build_redactor(registered_secrets_snapshot(), env);
  // The value abc123 is neither registered nor in the environment; it is masked because it follows
  // "token=" in the query. The parameter name and the rest of the message stay readable.
  EXPECT_EQ(render_event_line(ErrorRecord{.message = "GET https://h/x?token=abc123 failed"}, r),
            "error: GET https://h/x?token=***REDACTED*** failed");
  // Only the password part of the address is replaced; the user name, the host and the type in
  // brackets survive.
  EXPECT_EQ(render_event_line(TargetClassifiedRecord{.target = "https://u:ghp_envtoken1234@h/",
                                                     .target_type = "direct"},
                              r),
            "target: https://u:***REDACTED***@h/ (direct)");
  EXPECT_EQ(render_event_line(ResultRecord{.target = "t", .success = false,
                                           .error = "auth reg-secret rejected"},
                              r),
            "result: failure \u2014 t: auth ***REDACTED*** rejected");
  // Without a secret the text is unchanged.
  EXPECT_EQ(render_event_line(ErrorRecord{.message = "plain message"}, r), "error: plain message");
  // The default form reads the registry too.
  EXPECT_EQ(render_event_line(ErrorRecord{.message = "x reg-secret"}), "error: x ***REDACTED***");
}

// Sizes are divided by 1024 until the number fits its unit: 1023 stays in B, 1536 becomes 1.5 KB.
// Zero and negative counts share the form "0 B" without a decimal, while 512 prints as "512.0 B".
// PB is the last unit, so 1024 to the sixth power stays at 1024.0 PB.
TEST(SizeText, FormatBytes) {
  struct Case {
    std::optional<double> bytes;
    const char* text;
  };
  // A double, so that std::pow yields the large sizes directly; powers of 1024 are powers of two
  // and are held without rounding error.
  const double kib = 1024.0;
  const std::vector<Case> cases = {
      {std::nullopt, "Unknown size"},
      {0, "0 B"},
      {-5, "0 B"},
      {512, "512.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {std::pow(kib, 3), "1.0 GB"},
      {std::pow(kib, 4), "1.0 TB"},
      {std::pow(kib, 5), "1.0 PB"},
      {std::pow(kib, 6), "1024.0 PB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.text;
}

// Ties round to even, numbers pad on the left and inf and nan on the right,
// as the display's "{:5.1f}" patterns always did.
TEST(SizeText, AppendFixed) {
  struct Case {
    double value;
    int decimals;
    std::size_t width;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0.25, 0.75, 2.5 and -1.25 are exact in binary and so are true ties: they go to 0.2, 0.8, 2 and
  // -1.2. The width is a minimum and cuts nothing: 1234.56 comes out as "1234.6", six characters
  // in a field of five.
  const std::vector<Case> cases = {
      {0.25, 1, 0, "0.2"},      {0.75, 1, 0, "0.8"},     {2.5, 0, 0, "2"},
      {5.0, 1, 5, "  5.0"},     {-1.25, 1, 5, " -1.2"},  {100.0, 1, 5, "100.0"},
      {1234.56, 1, 5, "1234.6"}, {inf, 1, 5, "inf  "},    {-inf, 1, 5, "-inf "},
      {std::nan(""), 1, 5, "nan  "},
  };
  for (const Case& c : cases) {
    // Starting with "x" proves that the number is added after the existing text and that the
    // padding counts only the number, not the whole string.
    std::string out = "x";
    append_fixed(out, c.value, c.decimals, c.width);
    EXPECT_EQ(out, std::string("x") + c.text) << c.text;
  }
}

// A total of 0 drops the second half of the pair. A total of -1 does not: it is formatted like any
// negative size and prints as "0 B".
TEST(SizeText, FormatSizePair) {
  EXPECT_EQ(format_size_pair(512, 0), "512.0 B");
  EXPECT_EQ(format_size_pair(1024, 2048), "1.0 KB / 2.0 KB");
  EXPECT_EQ(format_size_pair(0, -1), "0 B / 0 B");
}

}  // namespace
}  // namespace korvel
