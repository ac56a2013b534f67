// Whether a process is gone: waits up to a bound for it to end, and counts a
// zombie (ended, not yet reaped by its parent) as gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace korvel::test {

inline bool ends_soon(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    stat >> pid_text >> comm >> state;
    if (state.empty() || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return ::kill(pid, 0) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace korvel::test
