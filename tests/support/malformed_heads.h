// Answers whose heads libcurl cannot read, as the fault server's "raw_head"
// routes: a 206 head that never ends (no blank line, the body follows at
// once) and one whose lines end with bare CRs and hold a folded line. Both
// carry the generated body of a 300,000-byte file.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace korvel::test {

inline constexpr std::uint64_t kMalformedHeadFileSize = 300000;

inline nlohmann::json endless_head_answer() {
  return {{"body_size", kMalformedHeadFileSize},
          {"raw_head",
           "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-299999/300000\r\n"
           "Content-Length: 300000\r\nETag: \"v1\"\r\n"}};
}

inline nlohmann::json bare_cr_head_answer() {
  return {{"body_size", kMalformedHeadFileSize},
          {"raw_head",
           "HTTP/1.1 206 Partial Content\rContent-Range: bytes 0-299999/300000\r"
           "Content-Length: 300000\r\n folded\rETag: \"v1\"\r\r\n"}};
}

// The file itself, ranged, with the strong ETag the malformed heads name (and
// a file's content type, so that korvel's header probe takes it for one).
inline nlohmann::json good_file_answer() {
  return {{"body_size", kMalformedHeadFileSize},
          {"ranges", true},
          {"headers", {{"ETag", "\"v1\""}, {"Content-Type", "application/octet-stream"}}}};
}

// `good` good answers (the probes'), then `bad` endless heads, `bad` bare-CR
// heads, and the good file for every later request.
inline nlohmann::json malformed_head_sequence(int good, int bad) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < good; ++i) list.push_back(good_file_answer());
  for (int i = 0; i < bad; ++i) list.push_back(endless_head_answer());
  for (int i = 0; i < bad; ++i) list.push_back(bare_cr_head_answer());
  list.push_back(good_file_answer());
  return list;
}

}  // namespace korvel::test
