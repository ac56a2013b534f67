// The doctor's probes against a table-driven process runner, and its two
// output forms.
#include <gtest/gtest.h>

#include <set>

#include "app/doctor_probes.h"
#include "app/doctor_report.h"
#include "app_fixture.h"
#include "support/fake_clock.h"

namespace korvel::test {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Connects the probes to substitutes held as members. A test changes the runner's answers,
// worker_, existing_, clock_ or vars_ and then calls report(); env_ holds only pointers and
// closures onto those members, so later changes take effect without wiring it again.
class DoctorProbes : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, even those declared below env_, so
  // clock_.get() already yields a live clock here.
  DoctorProbes() {
    env_.runner = &runner_;
    // worker_ is read when the closure is called, not when it is made. Left unset, it stands for a
    // machine without the worker.
    env_.locate_worker = [this]() -> Result<std::filesystem::path> {
      if (worker_) return *worker_;
      return Outcome::missing_dependency("media worker `reelgrab` not found");
    };
    env_.path_exists = [this](const std::filesystem::path& p) { return existing_.count(p.string()) > 0; };
    env_.clock = clock_.get();
    env_.env = &vars_;
  }
  // Runs the probes afresh on each call, so one test can change a member and compare two reports.
  DoctorReport report() { return run_doctor_probes(env_); }

  FakeProcessRunner runner_;
  DoctorProbeEnv env_;
  std::optional<std::filesystem::path> worker_;
  std::set<std::string> existing_;
  // The fixed date is what the age checks count from: a version of 2025.01.05 is 31 days old on
  // this day.
  std::shared_ptr<test::FakeClock> clock_ = test::local_clock("2025-02-05 12:00:00");
  EnvSnapshot vars_;
};

TEST_F(DoctorProbes, NothingFound) {
  const DoctorReport r = report();
  EXPECT_EQ(r.core, CoreToolProbe{});
  EXPECT_FALSE(r.age_days.has_value());
  EXPECT_FALSE(r.macos_utilities.xattr.available);
  EXPECT_EQ(r.macos_utilities.codesign.fix, "Run 'xcode-select --install' to install macOS developer tools");
  // The order is part of the result: hf, then github, then the worker. Other missing programs,
  // such as ffmpeg or node, add no fix.
  EXPECT_EQ(r.fixes, (std::vector<std::string>{
                         "korvel auth set hf  # or: export HF_TOKEN=<token>",
                         "korvel auth set github  # or: export GITHUB_TOKEN=<token>",
                         "install reelgrab (put it on PATH or set KORVEL_MEDIA_WORKER)"}));
  // Every probe ran, in order, and only the documented command lines.
  EXPECT_EQ(runner_.calls,
            (std::vector<std::string>{"which deno", "which node", "which quickjs", "which bun", "node --version",
                                      "deno --version", "bun --version", "ffmpeg -version", "npm --version",
                                      "which npm", "which aria2c", "which afconvert", "which ffmpeg",
                                      "which caffeinate", "which scutil", "which pmset", "which security",
                                      "which codesign", "which spctl", "which xattr"}));
}

TEST_F(DoctorProbes, DenoWinsOverNodeWhileNodeIsStillCaptured) {
  runner_.answer("which deno", "/usr/local/bin/deno\n");
  runner_.answer("which node", "/usr/bin/node\n");
  // Only the first line with text counts, and it is trimmed: the blank line, the spaces, the
  // carriage return and "extra" all go, leaving "v20.1.0".
  runner_.answer("node --version", "\n  v20.1.0  \r\nextra\n");
  const DoctorReport r = report();
  EXPECT_EQ(r.js_runtime, std::optional<std::string>("deno (/usr/local/bin/deno)"));
  EXPECT_EQ(r.core.node_version, std::optional<std::string>("v20.1.0"));
}

TEST_F(DoctorProbes, WorkerAgeAndOutdatedFlag) {
  worker_ = "/opt/tools/reelgrab";
  // The runner finds its answer by the whole command line, so the key must be the located path
  // followed by the argument.
  runner_.answer("/opt/tools/reelgrab --version", "2025.01.05-zq\n");
  DoctorReport r = report();
  EXPECT_EQ(r.worker_version, std::optional<std::string>("2025.01.05-zq"));
  EXPECT_EQ(r.core.worker_path, std::optional<std::string>("/opt/tools/reelgrab"));
  EXPECT_EQ(r.age_days, std::optional<std::int64_t>(31));
  EXPECT_TRUE(r.outdated);
  // Only the two token fixes remain: an outdated worker raises the flag but adds no fix.
  EXPECT_EQ(r.fixes.size(), 2u);
  auto rows = doctor_core_tool_rows(r);
  // Rows are picked by position, so inserting a row before this one shifts the indexes used here
  // and in the tests below.
  EXPECT_EQ(rows[4].first, "yt-dlp (Media Stream Resolver)");
  EXPECT_EQ(rows[4].second.status, "ready");
  EXPECT_EQ(rows[4].second.detail, "v2025.01.05-zq (31d old)");

  // Moving the clock back one day tests the limit: 30 days is still current, and 31 is the first
  // outdated age.
  clock_->set_local("2025-02-04 12:00:00");
  r = report();
  EXPECT_EQ(r.age_days, std::optional<std::int64_t>(30));
  EXPECT_FALSE(r.outdated);
}

TEST(WorkerAge, VersionTexts) {
  const year_month_day today{year{2025}, month{2}, day{5}};
  // Outer spaces and one "-zq" are removed, a fourth part is ignored and a plus sign is accepted.
  // A date after today gives a negative age: 6 February seen from 5 February is -1. There is no
  // age for a date that does not exist (month 13, 30 February), for fewer than three parts, for a
  // space or minus inside a part, or for a doubled suffix.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"2025.01.05-zq", 31},  {" 2025.02.06 ", -1},   {"2025.02.05.1", 0}, {"+2025.+02.+05", 0},
      {"nightly", std::nullopt}, {"2025.13.01", std::nullopt}, {"2025.02.30", std::nullopt},
      {"2025.02", std::nullopt},  {"2025. 02.05", std::nullopt}, {"2025.-2.05", std::nullopt},
      {"2025.02.05-zq-zq", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(worker_age_days(text, today), expected) << text;
}

TEST_F(DoctorProbes, AWorkerThatFailsItsVersionRun) {
  worker_ = "/opt/tools/reelgrab";
  // The output is a valid version, but exit status 1 makes the probe discard it.
  runner_.answer("/opt/tools/reelgrab --version", "2025.01.05\n", 1);
  const DoctorReport r = report();
  EXPECT_TRUE(r.core.worker_path.has_value());
  EXPECT_FALSE(r.worker_version.has_value());
  auto rows = doctor_core_tool_rows(r);
  // The row's status follows the version and not the path: the worker was located, yet it counts
  // as missing. The detail is then the bare "v" prefix with nothing after it.
  EXPECT_EQ(rows[4].second.status, "missing");
  EXPECT_EQ(rows[4].second.detail, "v");
  EXPECT_EQ(r.fixes.back(), "install reelgrab (put it on PATH or set KORVEL_MEDIA_WORKER)");
}

// A program killed at its time limit counts as absent, like one that failed,
// and each such command line is named in a fix after the others, in run order.
TEST_F(DoctorProbes, ProgramsThatDoNotAnswerInTimeAreAbsentAndNamed) {
  const CommandOutput silent{.stdout_text = "", .stderr_text = "", .exit_code = -9, .timed_out = true};
  worker_ = "/opt/tools/reelgrab";
  runner_.answers["which deno"] = silent;
  runner_.answer("which node", "/usr/bin/node\n");
  runner_.answers["/opt/tools/reelgrab --version"] = silent;
  runner_.answers["ffmpeg -version"] = silent;
  runner_.answer("which ffmpeg", "/usr/bin/ffmpeg\n");
  const DoctorReport r = report();
  // The lookup of deno timed out, so the choice falls through to node, the next runtime that
  // answered.
  EXPECT_EQ(r.js_runtime, "node (/usr/bin/node)");
  EXPECT_FALSE(r.worker_version.has_value());
  EXPECT_FALSE(r.core.ffmpeg_version.has_value());
  // The path and the version come from separate commands, so a timeout of "ffmpeg -version" leaves
  // the path in place.
  EXPECT_EQ(r.core.ffmpeg_path, "/usr/bin/ffmpeg");
  EXPECT_EQ(r.fixes, (std::vector<std::string>{
                         "korvel auth set hf  # or: export HF_TOKEN=<token>",
                         "korvel auth set github  # or: export GITHUB_TOKEN=<token>",
                         "install reelgrab (put it on PATH or set KORVEL_MEDIA_WORKER)",
                         "'which deno' did not answer within 10 s; check that program",
                         "'/opt/tools/reelgrab --version' did not answer within 10 s; check that program",
                         "'ffmpeg -version' did not answer within 10 s; check that program"}));
}

TEST_F(DoctorProbes, TokensFromTheEnvironment) {
  vars_.set("GITHUB_TOKEN", "ghp_1234");
  vars_.set("HF_TOKEN", "abc");
  const DoctorReport r = report();
  EXPECT_EQ(token_source_name(r.auth_services, "github"), "env");
  // HF_TOKEN is set, but "abc" is not taken as a token, so the source stays "none" and the fix
  // remains. A value such as "hf_5678" is accepted in the JSON test below.
  EXPECT_EQ(token_source_name(r.auth_services, "hf"), "none");
  AuthRow github = doctor_auth_row(r.auth_services, "github", "GitHub API");
  EXPECT_TRUE(github.configured);
  EXPECT_EQ(r.fixes.front(), "korvel auth set hf  # or: export HF_TOKEN=<token>");
  EXPECT_EQ(r.fixes.size(), 2u);
}

TEST(TokenSourceName, MapsKnownSources) {
  // "credential_manager" is shown as "keychain" and "gh_cli" keeps its name. A source that is not
  // a string, a missing source and an unknown service all give "none" instead of throwing.
  const auto services = nlohmann::json::parse(
      R"({"a": {"source": "credential_manager"}, "b": {"source": "gh_cli"}, "c": {"source": 3}, "d": {}})");
  EXPECT_EQ(token_source_name(services, "a"), "keychain");
  EXPECT_EQ(token_source_name(services, "b"), "gh_cli");
  EXPECT_EQ(token_source_name(services, "c"), "none");
  EXPECT_EQ(token_source_name(services, "d"), "none");
  EXPECT_EQ(token_source_name(services, "zz"), "none");
}

TEST_F(DoctorProbes, NpmDetailAndFallbackPaths) {
  runner_.answer("which npm", "/usr/bin/npm\n");
  // npm is on the path but its version run fails. The row must stay "ready" with the path alone as
  // its detail, unlike the worker's row, which needs a version.
  runner_.answer("npm --version", "", 1);
  // "which" has no answer for these two, so their paths can only come from the path_exists check
  // on the fixed location.
  existing_.insert("/usr/bin/afconvert");
  existing_.insert("/usr/bin/xattr");
  DoctorReport r = report();
  auto rows = doctor_core_tool_rows(r);
  EXPECT_EQ(rows[7].first, "npm (Node Package Manager)");
  EXPECT_EQ(rows[7].second.status, "ready");
  EXPECT_EQ(rows[7].second.detail, "/usr/bin/npm");
  EXPECT_EQ(rows[9].second.detail, "/usr/bin/afconvert");
  EXPECT_TRUE(r.macos_utilities.xattr.available);
  EXPECT_EQ(r.macos_utilities.xattr.path, std::optional<std::string>("/usr/bin/xattr"));

  // This replaces the earlier answer for the same command line. With a version known, the detail
  // shows both, the path in brackets.
  runner_.answer("npm --version", "10.2.0\n");
  r = report();
  EXPECT_EQ(doctor_core_tool_rows(r)[7].second.detail, "v10.2.0 (/usr/bin/npm)");
}

TEST_F(DoctorProbes, TextReportWithNothingFound) {
  // The width of 18 is also that of the label column: "binary" is followed by 12 spaces and
  // "recommended" by 7.
  const std::string dashes(18, '-');
  const std::string expected =
      "korVEL doctor\n" + dashes + "\n" +
      "binary            1.1.0\n"
      "oracle version    1.0.0\n"
      "media protocol    korvel-media/1\n"
      "media package     1.0.0-zq\n"
      "python probed     no\n"
      "media enabled     yes\n"
      "\n"
      "toolchain\n" + dashes + "\n" +
      "yt-dlp            not found\n"
      "node              not found\n"
      "deno              not found\n"
      "bun               not found\n"
      "ffmpeg            not found\n"
      "js runtime        not found\n"
      "\n"
      "authentication\n" + dashes + "\n" +
      "hf                none\n"
      "github            none\n"
      "\n"
      "fixes\n" + dashes + "\n" +
      "recommended       korvel auth set hf  # or: export HF_TOKEN=<token>\n"
      "recommended       korvel auth set github  # or: export GITHUB_TOKEN=<token>\n"
      "recommended       install reelgrab (put it on PATH or set KORVEL_MEDIA_WORKER)\n";
  EXPECT_EQ(doctor_text_report(report()), expected);
}

TEST_F(DoctorProbes, JsonLinesShareOneBody) {
  vars_.set("GITHUB_TOKEN", "ghp_1234");
  vars_.set("HF_TOKEN", "hf_5678");
  worker_ = "/opt/tools/reelgrab";
  // "nightly" holds no date, so below age_days is null and outdated is false while the version
  // text is still reported.
  runner_.answer("/opt/tools/reelgrab --version", "nightly\n");
  // 100.25 has an exact binary form, so the timestamp can be compared for equality after the round
  // trip through text.
  const auto lines = build_doctor_events(report(), 100.25);
  ASSERT_EQ(lines.size(), 2u);
  auto doctor = nlohmann::ordered_json::parse(lines[0]);
  auto diagnose = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(doctor["event"], "doctor");
  EXPECT_EQ(diagnose["event"], "diagnose");
  std::vector<std::string> keys;
  for (auto& [k, v] : doctor.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "timestamp", "version", "ytdlp", "ytdlp_ejs",
                                            "inproc_engine", "npm", "auth", "platform_utilities",
                                            "macos_utilities", "core_tools", "fixes"}));
  // With the event name made equal, the two dumps must match in full. Since ordered_json keeps the
  // order of the text, this compares key order as well as values.
  diagnose["event"] = "doctor";
  EXPECT_EQ(doctor.dump(), diagnose.dump());
  EXPECT_EQ(doctor["timestamp"], 100.25);
  // The JSON "version" has the value that the text report lists as "oracle version", 1.0.0, not
  // the "binary" value 1.1.0.
  EXPECT_EQ(doctor["version"], "1.0.0");
  EXPECT_EQ(doctor["ytdlp"].dump(),
            R"({"version":"nightly","age_days":null,"outdated":false,"path":"/opt/tools/reelgrab"})");
  EXPECT_EQ(doctor["inproc_engine"].dump(), R"({"available":false,"version":null})");
  EXPECT_EQ(doctor["auth"]["github"].dump(),
            R"({"service":"github","label":"GitHub API","configured":true,"source":"env"})");
  EXPECT_EQ(doctor["platform_utilities"], doctor["macos_utilities"]);
  EXPECT_EQ(doctor["core_tools"].size(), 10u);
  EXPECT_EQ(doctor["core_tools"]["Inproc Engine (native millrace)"].dump(),
            R"x({"status":"optional_missing","detail":"not built (HTTP(S) falls back to --engine aria2)","fix":null})x");
  // Both tokens and the worker are present, so no fix is left, though most other tools are still
  // missing. The raw line must then end with an empty list and a newline, not leave the key out.
  EXPECT_TRUE(doctor["fixes"].empty());
  EXPECT_NE(lines[0].find("\"fixes\": []}\n"), std::string::npos);
}

using DoctorCommand = AppFixture;

TEST_F(DoctorCommand, TextReportEndsWithAnEmptyLineAndJsonWritesTwoLines) {
  EXPECT_EQ(run({"doctor"}), 0);
  // The whole text report reaches the sink as a single entry, although it contains many line
  // breaks.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("korVEL doctor\n"));
  EXPECT_TRUE(lines()[0].ends_with("\n\n"));
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "diagnose"}), 0);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(parse_line(lines()[0])["event"], "doctor");
  EXPECT_EQ(parse_line(lines()[1])["event"], "diagnose");
  // Both records must carry one shared time; reading the clock once for each could give two
  // values.
  EXPECT_EQ(parse_line(lines()[0])["timestamp"], parse_line(lines()[1])["timestamp"]);
}

TEST_F(DoctorCommand, DoctorFlagsSelectNothing) {
  int downloads = 0;
  // The comma expression counts the call and then yields 0 as the exit status.
  app().services.run_transfers = [&](App&, const Cli&) { return ++downloads, 0; };
  EXPECT_EQ(run({"--doctor", "--diagnose"}), 0);
  EXPECT_EQ(downloads, 1);
  // The flags lead to the transfer service and start no program, so no probe may have run.
  EXPECT_TRUE(runner_->calls.empty());
}

}  // namespace
}  // namespace korvel::test
