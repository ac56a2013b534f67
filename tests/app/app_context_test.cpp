// The application context: the emit path, error statuses, loading the
// configuration, and the runtime built once on demand.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands.h"
#include "app_fixture.h"
#include "core/config_file.h"
#include "platform/runtime.h"

namespace korvel::test {
namespace {

using AppContext = AppFixture;

// Fixes the key order as well as the content: event, then timestamp, then the record's own fields.
// The human form of a reset is the bare event name, so its count of 0 shows only in JSON.
TEST_F(AppContext, EmitEventWritesOneJsonLineOrOneHumanLine) {
  emit_event(app(), true, HostsResetRecord{.cleared = 0});
  emit_event(app(), false, HostsResetRecord{.cleared = 0});
  emit_event(app(), false, result_record("resume", "a", true, std::nullopt));
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(key_order(lines()[0]), (std::vector<std::string>{"event", "timestamp", "cleared"}));
  EXPECT_EQ(lines()[1], "hosts_reset\n");
  EXPECT_EQ(lines()[2], "result: success \u2014 a\n");
}

// One error with the exit status and message text expected for it; the message leaves out the
// "error: " prefix that only the human form adds.
struct ErrorCase {
  Outcome error;
  int status;
  std::string message;
};

TEST_F(AppContext, ReportErrorWritesOnlyTheMessageAndReturnsTheKindsStatus) {
  // I/O errors and plain failures share status 1; 130 follows the shell convention of 128 plus
  // SIGINT's number, 2.
  const ErrorCase cases[] = {
      {Outcome::missing_dependency("reelgrab"), 4, "missing dependency: reelgrab"},
      {Outcome::interrupted("stop"), 130, "interrupted: stop"},
      {Outcome::io(std::make_error_code(std::errc::permission_denied), "denied"), 1, "I/O error: denied"},
      {Outcome::usage("bad word"), 2, "bad word"},
      {Outcome::verification_failed("sha256"), 3, "verification failed: sha256"},
      {Outcome::failure("plain"), 1, "plain"},
  };
  for (const ErrorCase& c : cases) {
    // The sink keeps every line, so without this the count of one below would fail from the second
    // case on.
    sink_->lines.clear();
    EXPECT_EQ(report_error(app(), true, c.error), c.status) << c.message;
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(key_order(lines()[0]), (std::vector<std::string>{"event", "timestamp", "message"}));
    EXPECT_EQ(parse_line(lines()[0])["message"], c.message);
  }
  sink_->lines.clear();
  report_error(app(), false, Outcome::failure("plain"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"error: plain\n"}));
}

TEST_F(AppContext, AnUnloadableConfigGivesTheDefaultsAndIsSetAside) {
  write_file(home() / "config.json", "{not json");
  // create() reads the file under KORVEL_HOME; the fixture's app() is handed a ready config and
  // would never load it.
  App created = App::create();
  KRVConfig expected = default_config();
  EXPECT_EQ(created.config, expected);
  EXPECT_TRUE(std::filesystem::exists(home() / "config.json.bad"));
  // The unreadable file also stays in place, byte for byte, beside the .bad one.
  EXPECT_EQ(read_file(home() / "config.json"), "{not json");
  EXPECT_FALSE(created.offline);
  EXPECT_TRUE(created.history_enabled);
  EXPECT_FALSE(created.has_runtime());
}

TEST_F(AppContext, TheRuntimeIsBuiltOnceOnFirstUse) {
  // Must come before the first runtime() call, which does the building.
  EXPECT_FALSE(app().has_runtime());
  Runtime& first = app().runtime();
  Runtime& second = app().runtime();
  // Equal addresses show that the second call returned the same object, not a rebuilt one.
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(app().has_runtime());
}

TEST_F(AppContext, CommandsThatNeedNoAsyncWorkBuildNoRuntime) {
  EXPECT_EQ(run({"history"}), 0);
  EXPECT_EQ(run({"queue", "list"}), 0);
  // Both runs share the fixture's one App, so this single check covers the two commands.
  EXPECT_FALSE(app().has_runtime());
}

}  // namespace
}  // namespace korvel::test
