// Fixtures for digest tests: deterministic bytes that do not repeat within a
// block, and the digest a coreutils tool (md5sum, b2sum, ...) prints for a file.
// Header-only: it runs the tool through the platform layer, which every test
// program that hashes files already links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/child_process.h"

namespace korvel::test {

inline std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed = 2463534242u) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 3);
  }
  return s;
}

// The hex digest `tool` prints for the file (run without a shell).
inline std::string reference_digest(const std::string& tool, const std::filesystem::path& file) {
  SystemProcessRunner runner;
  auto out = runner.run_process({tool, {file.string()}, {}, std::nullopt});
  if (!out || out->exit_code != 0) return "cannot run " + tool;
  return out->stdout_text.substr(0, out->stdout_text.find(' '));
}

}  // namespace korvel::test
