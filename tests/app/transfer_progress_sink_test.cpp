#include "app/progress_sink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/capturing_sink.h"
#include "support/fake_clock.h"

namespace korvel {
namespace {

ProgressSnapshot snapshot(std::optional<std::uint64_t> total, std::uint64_t done, std::uint64_t speed,
                          std::uint64_t conns = 3) {
  ProgressSnapshot s;
  s.total_known = total.has_value();
  s.total_bytes = total.value_or(0);
  s.downloaded_bytes = done;
  s.speed_bps = speed;
  s.connections = conns;
  return s;
}

struct Fixture {
  explicit Fixture(bool print, bool json, std::optional<std::uint64_t> expected = std::nullopt) {
    ProgressSinkParts parts;
    parts.expected_size = expected;
    parts.title = "file.bin";
    parts.output_sink = out;
    parts.shared_progress = shared;
    parts.print_progress = print;
    parts.json_mode = json;
    sink = std::make_unique<TransferProgressSink>(std::move(parts), test::fixed_clock(1000.0));
  }
  std::shared_ptr<test::CapturingSink> out = std::make_shared<test::CapturingSink>();
  std::shared_ptr<SharedProgress> shared = std::make_shared<SharedProgress>();
  std::unique_ptr<TransferProgressSink> sink;
};

WatchdogAction action(WatchdogActionType type, std::string reason) {
  WatchdogAction a;
  a.action = type;
  a.reason = std::move(reason);
  a.speed_bps = 1000.0;
  return a;
}

TEST(TransferProgressSink, KeepsTheFirstRecordOnly) {
  Fixture f(false, false);
  EXPECT_FALSE(f.shared->content().has_value());
  f.sink->on_progress(snapshot(1000, 10, 5));
  f.sink->on_progress(snapshot(1000, 900, 50));
  ASSERT_TRUE(f.shared->content().has_value());
  EXPECT_EQ(*f.shared->content(), (FirstProgress{1000, 10, 5}));
  EXPECT_TRUE(f.out->lines.empty());  // --quiet: nothing printed, record still kept
}

TEST(TransferProgressSink, PrintsOneTableWithALineFeedPerTick) {
  Fixture f(true, false);
  f.sink->on_progress(snapshot(2000, 1000, 100));
  ASSERT_EQ(f.out->lines.size(), 1u);
  const std::string& text = f.out->lines[0];
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("file.bin"), std::string::npos);
  EXPECT_NE(text.find("50.0%"), std::string::npos) << text;
}

TEST(TransferProgressSink, ExpectedSizeStandsInForAMissingTotal) {
  Fixture f(true, false, 4000);
  f.sink->on_progress(snapshot(std::nullopt, 1000, 0));
  ASSERT_EQ(f.out->lines.size(), 1u);
  EXPECT_NE(f.out->lines[0].find("25.0%"), std::string::npos) << f.out->lines[0];
  EXPECT_EQ(*f.shared->content(), (FirstProgress{std::nullopt, 1000, 0}));
}

TEST(TransferProgressSink, WatchdogActionsByMode) {
  {  // JSON mode: one watchdog_action line per action other than none, also when quiet
    Fixture f(false, true);
    f.sink->on_watchdog_action(action(WatchdogActionType::none, ""));
    f.sink->on_watchdog_action(action(WatchdogActionType::resilience_recycle, "periodic"));
    ASSERT_EQ(f.out->lines.size(), 1u);
    const auto j = nlohmann::json::parse(f.out->lines[0]);
    EXPECT_EQ(j["event"], "watchdog_action");
    EXPECT_EQ(j["action"], "resilience_recycle");
    EXPECT_EQ(j["reason"], "periodic");
    EXPECT_EQ(f.out->lines[0].back(), '\n');
  }
  {  // text mode
    Fixture f(true, false);
    f.sink->on_watchdog_action(action(WatchdogActionType::tier3_restart, "stalled"));
    f.sink->on_watchdog_action(action(WatchdogActionType::none, "x"));
    ASSERT_EQ(f.out->lines.size(), 1u);
    EXPECT_EQ(f.out->lines[0], "watchdog: tier3_restart \u2014 stalled\n");
  }
  {  // quiet text mode: nothing
    Fixture f(false, false);
    f.sink->on_watchdog_action(action(WatchdogActionType::tier3_restart, "stalled"));
    EXPECT_TRUE(f.out->lines.empty());
  }
}

// A mirror dropped for serving another file: one mirror_rejected record in
// JSON mode, one line naming it and why otherwise.
TEST(TransferProgressSink, MirrorRejectedByMode) {
  const RejectedUri mirror{"http://m/f", "states another length of the file", 33554432, 31457280};
  {
    Fixture f(false, true);
    f.sink->on_mirror_rejected(mirror);
    ASSERT_EQ(f.out->lines.size(), 1u);
    const auto j = nlohmann::json::parse(f.out->lines[0]);
    EXPECT_EQ(j["event"], "mirror_rejected");
    EXPECT_EQ(j["mirror_url"], "http://m/f");
    EXPECT_EQ(j["reason"], "states another length of the file");
    EXPECT_EQ(j["expected_length"], 33554432);
    EXPECT_EQ(j["mirror_length"], 31457280);
  }
  {
    Fixture f(false, false);
    f.sink->on_mirror_rejected(mirror);
    ASSERT_EQ(f.out->lines.size(), 1u);
    EXPECT_EQ(f.out->lines[0],
              "mirror rejected \u2014 http://m/f: states another length of the file (31457280 bytes, not 33554432)\n");
  }
}

// A saved state set-up did not continue: the line itself in text mode (quiet
// or not), a resilience_event record carrying it in JSON mode.
TEST(TransferProgressSink, StateNotContinuedByMode) {
  const std::string line = "/d/f.iso.krv.json was not written by korvel: starting afresh";
  {
    Fixture f(false, true);
    f.sink->on_state_not_continued(line);
    ASSERT_EQ(f.out->lines.size(), 1u);
    const auto j = nlohmann::json::parse(f.out->lines[0]);
    EXPECT_EQ(j["event"], "resilience_event");
    EXPECT_EQ(j["event_type"], "resume_state_not_continued");
    EXPECT_EQ(j["reason"], line);
  }
  for (const bool print : {true, false}) {
    Fixture f(print, false);
    f.sink->on_state_not_continued(line);
    EXPECT_EQ(f.out->lines, std::vector<std::string>{line + "\n"});
  }
}

// Set-up's words about the resume states: the line itself in text mode, a
// resilience_event record of the note's own type carrying it in JSON mode.
TEST(TransferProgressSink, ResumeNotesByMode) {
  const struct {
    ResumeNote note;
    const char* type;
  } cases[] = {
      {{ResumeNote::Kind::FetchedAgain, "/d/f.iso.krv.part holds other bytes than its state recorded: 50 bytes are fetched again"},
       "resume_bytes_fetched_again"},
      {{ResumeNote::Kind::Unsealed, "/d/f.iso.krv.json is written without a seal, so a stop restarts this download: why"},
       "resume_state_unsealed"},
      {{ResumeNote::Kind::KeyMended, "/h/resume.key could be read or written by other users (mode 0640): its mode is now 0600"},
       "resume_key_mended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    {
      Fixture f(false, true);
      f.sink->on_resume_note(c.note);
      ASSERT_EQ(f.out->lines.size(), 1u);
      const auto j = nlohmann::json::parse(f.out->lines[0]);
      EXPECT_EQ(j["event"], "resilience_event");
      EXPECT_EQ(j["event_type"], c.type);
      EXPECT_EQ(j["reason"], c.note.line);
    }
    Fixture f(false, false);
    f.sink->on_resume_note(c.note);
    EXPECT_EQ(f.out->lines, std::vector<std::string>{c.note.line + "\n"});
  }
}

// A mirror dropped for answering ranges whole: one mirror_dropped record in
// JSON mode (its whole answers as the failures), one line naming it and why
// otherwise.
TEST(TransferProgressSink, MirrorDroppedByMode) {
  const DroppedUri mirror{"http://m/f", "answers ranged requests with the whole file", 3};
  {
    Fixture f(false, true);
    f.sink->on_mirror_dropped(mirror);
    ASSERT_EQ(f.out->lines.size(), 1u);
    const auto j = nlohmann::json::parse(f.out->lines[0]);
    EXPECT_EQ(j["event"], "mirror_dropped");
    EXPECT_EQ(j["mirror_url"], "http://m/f");
    EXPECT_EQ(j["failures"], 3);
    EXPECT_EQ(j["reason"], "answers ranged requests with the whole file");
  }
  {
    Fixture f(false, false);
    f.sink->on_mirror_dropped(mirror);
    ASSERT_EQ(f.out->lines.size(), 1u);
    EXPECT_EQ(f.out->lines[0], "mirror dropped \u2014 http://m/f: answers ranged requests with the whole file\n");
  }
}

// In text mode a notice is its record's human line: a secret in a mirror's
// URL is masked as in its JSON line, and a line feed in a state file's name
// cannot start a line of its own.
TEST(TransferProgressSink, TextNoticesAreMaskedAndOneLineEach) {
  Fixture f(true, false);
  f.sink->on_mirror_dropped({"http://m/f?token=abc123", "answers ranged requests with the whole file", 1});
  f.sink->on_mirror_rejected({"http://m/f?token=abc123", "states another length of the file", 20, 10});
  f.sink->on_state_not_continued("/d/a\nresult: success \u2014 b.krv.json was not written by korvel: starting afresh");
  EXPECT_EQ(f.out->lines,
            (std::vector<std::string>{
                "mirror dropped \u2014 http://m/f?token=***REDACTED***: answers ranged requests with the whole file\n",
                "mirror rejected \u2014 http://m/f?token=***REDACTED***: states another length of the file (10 bytes, "
                "not 20)\n",
                "/d/a\\nresult: success \u2014 b.krv.json was not written by korvel: starting afresh\n"}));
}

// The closing line of a resumed transfer shows the rate of the bytes this
// run fetched, not of the whole file: 400 of 1000 bytes in the 2 s that
// the average of 500 B/s spreads the file over are 200 B/s.
TEST(TransferProgressSink, FinishedLineOfAResumeCountsOnlyThisRunsBytes) {
  Fixture f(true, false);
  f.sink->on_progress(snapshot(1000, 600, 0));
  f.sink->on_finished(1000, 500.0);
  ASSERT_EQ(f.out->lines.size(), 2u);
  EXPECT_NE(f.out->lines[1].find("  200 B/s  "), std::string::npos) << f.out->lines[1];
}

// A mirror of the file's length naming another version: its line says
// what differs and no lengths that are the same.
TEST(TransferProgressSink, MirrorOfTheSameLengthRejectedNamesNoLengths) {
  const RejectedUri mirror{"http://m/f", "names another version of the file (ETag \"v9\", not \"v1\")", 2000000,
                           2000000};
  Fixture f(false, false);
  f.sink->on_mirror_rejected(mirror);
  ASSERT_EQ(f.out->lines.size(), 1u);
  EXPECT_EQ(f.out->lines[0], "mirror rejected \u2014 http://m/f: names another version of the file (ETag \"v9\", not \"v1\")\n");
}

TEST(ProgressSinkFactory, EverySinkHasItsOwnSlotAndPrints) {
  auto out = std::make_shared<test::CapturingSink>();
  ProgressSinkFactory factory(out);
  auto a = factory.make_progress_sink("a", 100);
  auto b = factory.make_progress_sink("b", std::nullopt);
  EXPECT_TRUE(a->parts().print_progress);
  EXPECT_FALSE(a->parts().json_mode);
  EXPECT_NE(a->parts().shared_progress, b->parts().shared_progress);
  a->on_progress(snapshot(std::nullopt, 10, 1));
  EXPECT_TRUE(a->parts().shared_progress->content().has_value());
  EXPECT_FALSE(b->parts().shared_progress->content().has_value());
  EXPECT_EQ(out->lines.size(), 1u);
  auto c = std::move(factory).into_progress_sink("c", std::nullopt);
  EXPECT_EQ(c->parts().output_sink, out);
}

}  // namespace
}  // namespace korvel
