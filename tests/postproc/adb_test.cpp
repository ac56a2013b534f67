// The time-limited runner with small shell scripts as the child (a time-out
// with a child that ignores SIGTERM and with a grandchild holding the pipe),
// the device list, and the push and media scan against fake_adb.sh.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "postproc/adb_push.h"
#include "postproc/adb_runner.h"
#include "support/system_path.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The body becomes an executable /bin/sh script. The permissions are replaced by 0700, since
// without the execute bit it could not be started as a child.
fs::path write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A process that has ended (gone, or a zombie nobody reaped yet) within a
// second: a SIGKILL is delivered asynchronously.
bool process_ended(pid_t pid) {
  // A hundred rounds of 10 ms make up the second; a process still running after them gives false.
  for (int i = 0; i < 100; ++i) {
    // Signal 0 delivers nothing and only asks whether the pid can be signalled, so a failure means
    // it is gone.
    if (::kill(pid, 0) != 0) return true;
    // The file opens with the pid, the name in parentheses and the state letter, read here as
    // three words, so the name must hold no space. If the process goes between the two looks,
    // state stays empty and the next round's kill settles it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    stat >> pid_text >> comm >> state;
    if (state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Runner : public ::testing::Test {
 protected:
  // The script always lands in child.sh, so a second call overwrites the first one's body: run
  // each runner before making the next.
  AdbRunner runner(const std::string& body, std::chrono::milliseconds timeout = 5000ms) {
    return AdbRunner{write_script(dir_ / "child.sh", body).string(), timeout};
  }
  TempDir dir_;
};

// adb runs where korvel runs, with the variables as the user set them.
TEST_F(Runner, AdbRunsWhereKorvelRunsWithTheEnvironmentAsItIs) {
  // The loader reports a preload it cannot find on stderr and carries on, so the script still runs
  // and its stdout stays comparable.
  ScopedEnv preload("LD_PRELOAD", "./no-such.so");
  // A relative entry and an empty one both depend on the working directory; they must reach the
  // child as they stand.
  ScopedEnv path("PATH", std::string("bin::") + test::kSystemPath);
  ScopedEnv conf("OPENSSL_CONF", "../ossl.cnf");
  auto run = runner("pwd -P; printf '%s|%s|%s' \"$LD_PRELOAD\" \"$PATH\" \"$OPENSSL_CONF\"").run({});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run->has_value());
  EXPECT_EQ((*run)->stdout_bytes, fs::canonical(fs::current_path()).string() + "\n./no-such.so|bin::" +
                                std::string(test::kSystemPath) + "|../ossl.cnf");
}

TEST_F(Runner, CapturesBothOutputsAndTheExitCodeUnchanged) {
  auto failed = runner("printf 'oops' >&2; exit 1").run({});
  ASSERT_TRUE(failed.ok());
  ASSERT_TRUE(failed->has_value());
  EXPECT_EQ((*failed)->exit_status, 1u);
  EXPECT_EQ((*failed)->stderr_bytes, "oops");
  EXPECT_EQ((*failed)->stdout_bytes, "");

  // The 300000 zero bytes exceed a pipe's usual 64 KiB, so the output has to be drained while the
  // child runs. With the two bytes before them, which are no UTF-8, that makes 300002.
  auto bytes = runner("printf '\\377\\376'; head -c 300000 /dev/zero").run({});
  ASSERT_TRUE(bytes.ok() && bytes->has_value());
  EXPECT_EQ((*bytes)->stdout_bytes.size(), 300002u);
  EXPECT_EQ((*bytes)->stdout_bytes.substr(0, 2), "\xff\xfe");

  auto args = runner("printf '%s|' \"$@\"").run({"devices", "-l"});
  EXPECT_EQ((*args)->stdout_bytes, "devices|-l|");
}

TEST_F(Runner, AMissingProgramGivesNoOutputAtOnce) {
  // PATH holds only the empty test directory, so no adb is found. That is a good result without
  // output, not an error.
  ScopedEnv path("PATH", dir_.path().string());
  auto r = run_adb({"devices", "-l"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST_F(Runner, TheTimeOutMessageShowsTheArgumentsAndTheLimit) {
  EXPECT_EQ(adb_timeout_message({"devices", "-l"}, ADB_TIMEOUT),
            "adb [\"devices\", \"-l\"] timed out after 5s");
}

TEST_F(Runner, AChildThatIgnoresTermIsKilledAtTheDeadline) {
  const auto started = std::chrono::steady_clock::now();
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as the shell does.
  // The shell writes its own pid first, for the check at the end.
  auto r = runner("trap '' TERM; echo $$ > " + (dir_ / "pid").string() + "; sleep 30", 300ms).run({"shell", "x"});
  const auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
  EXPECT_EQ(r.error().message(), "adb [\"shell\", \"x\"] timed out after 0.3s");
  // The lower bound shows that the full limit was granted, the upper one that nobody waited for
  // the 30 second sleep.
  EXPECT_GE(spent, 300ms);
  EXPECT_LT(spent, 1500ms);
  EXPECT_TRUE(process_ended(std::stoi(read_file(dir_ / "pid"))));
}

TEST_F(Runner, AGrandchildHoldingThePipeDoesNotHoldTheCall) {
  const auto started = std::chrono::steady_clock::now();
  // The shell exits at once with 0, but the background sleep inherited its stdout and keeps the
  // pipe open. The call still ends at the limit, as a time-out, and the sleep, whose pid is $!, is
  // gone too.
  auto r = runner("sleep 30 & echo $! > " + (dir_ / "pid").string() + "; echo started; exit 0", 300ms).run({});
  const auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "adb [] timed out after 0.3s");
  EXPECT_LT(spent, 1500ms);
  EXPECT_TRUE(process_ended(std::stoi(read_file(dir_ / "pid"))));
}

TEST(AdbDevices, ListLines) {
  const std::string text =
      "List of devices attached\n"
      "emulator-1   offline\n"
      "R58M1  device usb:1-1 model:Test_Phone_2 transport_id:3\r\n"
      "lonely\n"
      "\n"
      "ZX1  unauthorized model:A model:B_c\n";
  const auto devices = parse_adb_devices(text);
  // Of the five lines after the header, the offline one, the one without a state and the blank one
  // are dropped. Underscores in a model become spaces, and of two models the last wins: "B_c"
  // gives "B c".
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].serial, "R58M1");
  EXPECT_EQ(devices[0].state, "device");
  EXPECT_EQ(devices[0].name, "Test Phone 2");
  EXPECT_EQ(devices[1].state, "unauthorized");
  EXPECT_EQ(devices[1].name, "B c");
  EXPECT_TRUE(parse_adb_devices("List of devices attached\n").empty());
  EXPECT_TRUE(parse_adb_devices("R58M1 device\n").empty());  // the first line is the header
}

// Puts a fake adb first on PATH, which logs its arguments and takes its answers from files in the
// test's directory.
class Push : public ::testing::Test {
 protected:
  Push()
      : path_("PATH", (dir_.path() / "bin").string() + ":" + test::kSystemPath),
        log_("FAKE_ADB_LOG", (dir_.path() / "log").string()),
        answers_("FAKE_ADB_DIR", dir_.path().string()) {
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(std::string(KORVEL_TEST_SOURCE_DIR) + "/postproc/fake_adb.sh", dir_ / "bin" / "adb");
  }
  void devices(const std::string& lines) { write_file(dir_ / "devices.txt", "List of devices attached\n" + lines); }
  // No log means adb was not called, and reads as an empty string.
  std::string calls() const { return fs::exists(dir_ / "log") ? read_file(dir_ / "log") : ""; }

  // Must stay declared before the variables below: members are built in this order, and their
  // values are paths inside this directory.
  TempDir dir_;
  ScopedEnv path_, log_, answers_;
};

TEST_F(Push, PushesToTheFirstReadyDeviceAndAsksForAScan) {
  devices("emulator-1 offline\nR58M1 device model:P\nX2 device\n");
  write_file(dir_ / "scan.txt", "Error: activity manager is gone\n");
  auto r = adb_push("-My Song's.mp3", "/sdcard/Music//");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // The offline emulator is passed over for R58M1. The local name gets "./" so that its dash is
  // not read as an option, the two trailing slashes become one, and the URI carries the space as
  // %20 and the quote as %27. The scan's error text leaves the result true.
  EXPECT_EQ(calls(),
            "[devices][-l]\n"
            "[-s][R58M1][push][./-My Song's.mp3][/sdcard/Music/]\n"
            "[-s][R58M1][shell][am][broadcast][-a][android.intent.action.MEDIA_SCANNER_SCAN_FILE][-d]"
            "['file:///sdcard/Music/-My%20Song%27s.mp3']\n");
}

TEST_F(Push, ARootDirectoryGivesOneSlash) {
  devices("R1 device\n");
  ASSERT_TRUE(*adb_push(dir_ / "a b.mp3", "/"));
  EXPECT_NE(calls().find("[/]\n"), std::string::npos) << calls();
  EXPECT_NE(calls().find("['file:///a%20b.mp3']"), std::string::npos) << calls();
  EXPECT_EQ(media_scan_uri_word("/x", "$(reboot);`id`"), "'file:///x/%24%28reboot%29%3B%60id%60'");
}

TEST_F(Push, NothingIsPushedWithoutAReadyFirstDevice) {
  struct Case {
    const char* label;
    const char* lines;
  };
  // In the second case R1 is ready but not first: an unauthorized device stays in the parsed list,
  // unlike an offline one, and so blocks those after it.
  const Case cases[] = {{"no device", ""}, {"first unauthorized", "U1 unauthorized\nR1 device\n"}};
  for (const Case& c : cases) {
    // The log grows with each call, so the first case's lines would show up in the second.
    fs::remove(dir_ / "log");
    devices(c.lines);
    auto r = adb_push(dir_ / "a.mp3", "/sdcard");
    ASSERT_TRUE(r.ok()) << c.label;
    EXPECT_FALSE(*r) << c.label;
    EXPECT_EQ(calls(), "[devices][-l]\n") << c.label;
  }
}

TEST_F(Push, AFailedPushIsFalseWithoutAScan) {
  devices("R1 device\n");
  write_file(dir_ / "push.status", "1");
  EXPECT_FALSE(*adb_push(dir_ / "a.mp3", "/sdcard"));
  // The scan goes through "adb shell", so a log without that word shows that none was asked for.
  EXPECT_EQ(calls().find("shell"), std::string::npos);
}

TEST_F(Push, WithoutAdbNothingIsPushedAndNothingFails) {
  // What remains on PATH is the system path, which must hold no adb of its own for this test.
  fs::remove(dir_ / "bin" / "adb");
  auto r = adb_push(dir_ / "a.mp3", "/sdcard");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(Push, ATimedOutListingEndsThePush) {
  // This runner names its program by path, so the fake on PATH plays no part. A listing that times
  // out is an error, where a missing adb is only false.
  const AdbRunner slow{write_script(dir_ / "slow.sh", "sleep 30").string(), 200ms};
  auto r = adb_push(dir_ / "a.mp3", "/sdcard", slow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "adb [\"devices\", \"-l\"] timed out after 0.2s");
}

}  // namespace
}  // namespace korvel
