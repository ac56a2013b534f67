// Running the korvel binary in the end-to-end tests: a private home (KORVEL_HOME
// and HOME point into a temporary directory, config.json names a fixed ISP so
// nothing looks beyond this machine), the system's PATH, a working directory,
// and the command's standard output, standard error and exit status.
// Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/system_path.h"
#include "support/temp_dir.h"

extern char** environ;

namespace korvel::test {

struct KorvelRun {
  int status = -1;
  std::string out;
  std::string err;

  // Standard output split into lines (each without its line feed).
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t lf = out.find('\n', start);
      if (lf == std::string::npos) lf = out.size();
      v.push_back(out.substr(start, lf - start));
      start = lf + 1;
    }
    return v;
  }
  // The JSON lines parsed with their key order kept.
  std::vector<nlohmann::ordered_json> records() const {
    std::vector<nlohmann::ordered_json> v;
    for (const std::string& l : lines()) v.push_back(nlohmann::ordered_json::parse(l, nullptr, false));
    return v;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> v;
    for (const auto& r : records()) v.push_back(r.is_object() ? r.value("event", "?") : "<not json>");
    return v;
  }
};

inline std::vector<std::string> key_order(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The last record of a run with the given event name; null when none.
inline nlohmann::ordered_json last_event(const KorvelRun& run, const std::string& event) {
  nlohmann::ordered_json found;
  for (const auto& r : run.records()) {
    if (r.is_object() && r.value("event", "") == event) found = r;
  }
  return found;
}

class KorvelEnv {
 public:
  KorvelEnv() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(work());
    write_file(home() / "config.json", "{\"isp\": \"LoopbackNet\"}\n");
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path work() const { return dir_.path() / "work"; }
  // The media worker korvel is pointed at (a missing file when empty).
  std::filesystem::path media_worker;
  // Leaves KORVEL_MEDIA_WORKER unset, so that korvel searches for the worker
  // itself (media_worker is then not read).
  bool search_for_worker = false;
  // PATH for korvel.
  std::string path = kSystemPath;
  // A program (absolute path) with its arguments that starts korvel, which
  // comes after them with its own arguments.
  std::vector<std::string> launcher;
  // Starts the run in a process group of its own (a terminal's foreground
  // job), so that a signal can go to the whole group.
  bool own_group = false;

  // Starts korvel with `args`; output goes to files read by finish(). Runs that
  // overlap in time give each a distinct `tag`, which names their output files.
  pid_t start(const std::vector<std::string>& args, const std::string& tag = "") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string s(*e);
      if (s.rfind("KORVEL_", 0) == 0 || s.rfind("HOME=", 0) == 0 || s.rfind("PATH=", 0) == 0) continue;
      env_text.push_back(s);
    }
    env_text.push_back("KORVEL_HOME=" + home().string());
    env_text.push_back("HOME=" + home().string());
    env_text.push_back("PATH=" + path);
    if (!search_for_worker) {
      env_text.push_back("KORVEL_MEDIA_WORKER=" +
                         (media_worker.empty() ? home() / "no-media-worker" : media_worker).string());
    }

    std::vector<std::string> argv_text = launcher;
    argv_text.push_back(binary());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    const std::string out = (dir_.path() / ("stdout" + tag)).string();
    const std::string err = (dir_.path() / ("stderr" + tag)).string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Ctrl-C, SIGTERM and SIGHUP as a terminal's foreground job has them,
    // whatever the test runner's own are.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return rc == 0 ? pid : -1;
  }

  // Waits for the process and collects what it wrote.
  KorvelRun finish(pid_t pid, const std::string& tag = "") {
    KorvelRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.out = read_file(dir_.path() / ("stdout" + tag));
    run.err = read_file(dir_.path() / ("stderr" + tag));
    return run;
  }

  KorvelRun run(const std::vector<std::string>& args, const std::string& tag = "") {
    return finish(start(args, tag), tag);
  }

  static std::string binary() { return KORVEL_BINARY_DIR "/korvel"; }

 private:
  TempDir dir_;
};

// Asks `done` every 50 ms for at most `limit`; whether it came true (a run
// killed once its state file shows progress waits this way).
inline bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done()) return true;
  }
  return false;
}

// The standard output of a program run with `argv` (no shell); empty on failure.
inline std::string program_output(const std::vector<std::string>& argv_text, const std::filesystem::path& scratch) {
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string out = (scratch / ".program_output").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text = read_file(out);
  std::filesystem::remove(out);
  return text;
}

// The SHA-256 of a file as lower-case hex (through sha256sum).
inline std::string sha256_hex(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  const std::string out = program_output({"sha256sum", file.string()}, scratch);
  return out.substr(0, 64);
}

}  // namespace korvel::test
