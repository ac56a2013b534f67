// The programs korvel starts, through the binary: each runs in the directory
// korvel was started in, with the variables that name files exactly as the
// user set them, so a relative one names what it names in the user's shell,
// never a copy planted where korvel unpacks or keeps its temporary files;
// and a child korvel started does not outlive a killed korvel.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "run_korvel.h"
#include "support/process_gone.h"
#include "support/system_path.h"
#include "support/temp_dir.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Variables whose relative values name files a program or its loader reads.
const std::vector<std::pair<std::string, std::string>> kRelativeVariables = {
    {"OPENSSL_CONF", "../ossl.cnf"},      {"LD_AUDIT", "./no-such-audit.so"},
    {"LD_PRELOAD", "./no-such-preload.so"}, {"PYTHONPATH", ":../pp"},
    {"PATH", "bin::/usr/bin:/bin"},        {"BASH_ENV", "../env.sh"}};

// One line a fake program wrote: its name, first argument, directory and the variables.
struct Report {
  std::string program;
  std::string first_arg;
  std::string cwd;
  std::map<std::string, std::string> vars;
};

class ChildrenE2E : public ::testing::Test {
 protected:
  ChildrenE2E() {
    for (const char* d : {"home", "work/bin", "tmp/pp", "pp", "out/d", "out/e"}) fs::create_directories(dir_ / d);
    write_file(dir_ / "home" / "config.json", R"({"isp": "TestNet"})" "\n");
    write_file(dir_ / "ossl.cnf", "# empty\n");
    // The user's files, and copies planted where a child run elsewhere would read them.
    plant(dir_.path(), "users");
    plant(dir_ / "tmp", "tmpdir");
    plant(dir_ / "out", "destination");
    plant(dir_ / "out" / "e", "private-directory");
    for (const char* name : {"7zz", "python3", "uv", "brew", "node", "reelgrab"}) fake(name);
  }

  // BASH_ENV's file and a sitecustomize.py for PYTHONPATH in `dir`, each
  // leaving `label` in the markers when read.
  void plant(const fs::path& dir, const std::string& label) {
    write_file(dir / "env.sh", "echo \"" + label + " ${0##*/}\" >> '" + markers().string() + "'\n");
    fs::create_directories(dir / "pp");
    write_file(dir / "pp" / "sitecustomize.py",
               "open('" + markers().string() + "', 'a').write('" + label + " python\\n')\n");
  }

  // A bash script in work/bin that reports itself, then runs the real program
  // of its name (python3 and 7zz), fails (uv) or ends quietly.
  void fake(const std::string& name) {
    std::string report = "printf '%s\\t' \"${0##*/}\" \"${1%%$'\\n'*}\" \"$(pwd -P)\"";
    for (const auto& [var, value] : kRelativeVariables) report += " \"" + var + "=${" + var + "-unset}\"";
    std::string then = "exit 0";
    if (name == "7zz") then = "exec /usr/bin/7zz \"$@\"";
    if (name == "python3") then = "exec /usr/bin/python3 \"$@\"";
    if (name == "uv") then = "exit 1";
    const fs::path file = dir_ / "work" / "bin" / name;
    write_file(file, "#!/bin/bash\n{ " + report + "; echo; } >> '" + log().string() + "'\n" + then + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }

  RunResult korvel(const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = (dir_ / "work").string();
    o.env = {{"KORVEL_HOME", (dir_ / "home").string()}, {"HOME", (dir_ / "home").string()},
             {"TMPDIR", (dir_ / "tmp").string()},       {"KORVEL_MEDIA_WORKER", "bin/reelgrab"},
             {"VIRTUAL_ENV", std::nullopt},             {"KORVEL_PYPI_URL", "http://127.0.0.1:9"},
             {"KORVEL_BREW_API_URL", "http://127.0.0.1:9"}, {"PIP_NO_INDEX", "1"}};
    for (const auto& [var, value] : kRelativeVariables) o.env[var] = value;
    return run_korvel(args, o);
  }

  std::vector<Report> reports() const {
    std::vector<Report> out;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
      if (fields.size() < 3) continue;
      Report r{fields[0], fields[1], fields[2], {}};
      for (std::size_t i = 3; i < fields.size(); ++i) {
        const std::size_t eq = fields[i].find('=');
        r.vars[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  fs::path log() const { return dir_ / "children.log"; }
  fs::path markers() const { return dir_ / "markers"; }

  // A 7z archive of `files` (name, data) made by the real 7zz.
  fs::path seven_zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = dir_ / ("src-" + name);
    fs::create_directories(src);
    for (const auto& [member, data] : files) write_file(src / member, data);
    auto made = SystemProcessRunner().run_process(
        CommandSpec{"/usr/bin/7zz", {"a", (dir_ / name).string(), "."}, {}, src.string()});
    EXPECT_TRUE(made && made->exit_code == 0);
    return dir_ / name;
  }

  TempDir dir_;
};

TEST_F(ChildrenE2E, EveryChildRunsInTheUsersDirectoryWithTheVariablesAsSet) {
  if (!find_in_path("7zz", kSystemPath) || !find_in_path("python3", kSystemPath)) GTEST_SKIP() << "no 7zz or python3";
  seven_zip("a.7z", {{"a.txt", "A"}});
  // A member of korvel's own form: 7-Zip runs for a private directory.
  seven_zip("own.7z", {{"b.txt", "B"}, {"big.bin.krv.part", "P"}});
  const std::vector<std::vector<std::string>> runs = {
      {"--json", "extract", "../a.7z", "../out/d"},
      {"--json", "extract", "../own.7z", "../out/e"},
      {"--json", "pip", "install", "kvdemo"},  // the index cannot be reached: probes only
      {"--json", "brew", "upgrade"},
      {"--json", "some words"},  // the media worker
      {"--json", "doctor"},
  };
  for (const auto& args : runs) {
    RunResult r = korvel(args);
    SCOPED_TRACE(args[1] + " " + args.back() + ": " + r.out + r.err);
  }
  EXPECT_EQ(read_file(dir_ / "out" / "d" / "a.txt"), "A");
  EXPECT_EQ(read_file(dir_ / "out" / "e" / "b.txt"), "B");

  const std::string work = fs::canonical(dir_ / "work").string();
  std::map<std::string, int> seen;
  for (const Report& r : reports()) {
    const std::string who = r.program + " " + r.first_arg.substr(0, r.first_arg.find('\n'));
    ++seen[who];
    EXPECT_EQ(r.cwd, work) << who;
    for (const auto& [var, value] : kRelativeVariables) EXPECT_EQ(r.vars.at(var), value) << who << " " << var;
  }
  for (const char* who : {"7zz x", "python3 --version", "python3 -c", "uv --version", "brew upgrade",
                          "reelgrab --korvel-worker", "reelgrab --version", "node --version"}) {
    EXPECT_GT(seen[who], 0) << who << " never ran";
  }
  EXPECT_EQ(seen["7zz x"], 2);
  // Each bash script and each Python run read the user's file, and only it.
  std::istringstream in(read_file(markers()));
  int users = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.starts_with("users ")) << line;
    users += line.starts_with("users python") ? 1 : 0;
  }
  EXPECT_GT(users, 0);
}

// korvel killed (SIGKILL, and SIGTERM, which it takes outside a download
// with the signal's own action) while 7-Zip extracts: 7-Zip ends with it.
TEST_F(ChildrenE2E, AKilledExtractionLeavesNoToolRunning) {
  if (!find_in_path("7zz", kSystemPath)) GTEST_SKIP() << "no 7zz";
  const fs::path archive = seven_zip("a.7z", {{"a.txt", "A"}});
  const fs::path pid_file = dir_ / "tool.pid";
  const fs::path tool = dir_ / "work" / "bin" / "7zz";
  write_file(tool, "#!/bin/sh\n[ \"$1\" = x ] || exec /usr/bin/7zz \"$@\"\necho $$ > '" + pid_file.string() +
                       ".tmp'\nmv '" + pid_file.string() + ".tmp' '" + pid_file.string() + "'\nexec /bin/sleep 60\n");
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove(pid_file);
    CommandSpec spec{korvel_binary(), {"extract", archive.string(), (dir_ / "out" / "d").string()},
                     {{"KORVEL_HOME", (dir_ / "home").string()}, {"HOME", (dir_ / "home").string()},
                      {"PATH", (dir_ / "work" / "bin").string() + ":" + kSystemPath}},
                     (dir_ / "work").string()};
    std::error_code ec;
    auto run = ChildProcess::spawn(spec, ChildSetup{.in = ChildStdin::Closed, .err = ChildStderr::Pipe}, ec);
    ASSERT_TRUE(run) << ec.message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline && !run->try_wait()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(pid_file)) << "7-Zip was never asked to extract";
    const pid_t pid = std::stoi(read_file(pid_file));
    ::kill(run->pid(), sig);
    EXPECT_EQ(run->wait(), -sig);
    const bool gone = ends_soon(pid, std::chrono::seconds(5));
    EXPECT_TRUE(gone) << "7-Zip outlived korvel";
    if (!gone) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace korvel::test
