// TestServer: a loopback HTTP/1.1 server for tests, run as a child process
// (support/fault_server.py, python3 standard library only) from a JSON scenario
// that scripts each path's answers: status, headers, body (given or generated),
// ranges, redirects, stalls, slow bodies, resets, chunked bodies, answers that
// change from one request to the next, and a plain HTTP forward-proxy mode that
// logs what it forwards. The scenario keys are documented at the top of
// fault_server.py.
//
// The server binds 127.0.0.1 on a port the system picks; the destructor kills
// and reaps it. Every request it receives is appended to a JSON-lines log that
// requests() reads back.
//
// Error conventions: a server that cannot be started is a test failure (the
// constructor throws std::runtime_error).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace korvel::test {

struct LoggedRequest {
  int conn = 0;  // connection number, from 1 in accept order
  int seq = 0;   // request number over the whole server, from 1
  bool after_death = false;  // asked of a "dies_after" answer that had gone away
  double t = 0.0;            // seconds since the server started
  std::string method;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, wire order

  // The first value of a header (name in lower case), if sent.
  std::optional<std::string> header(const std::string& lower_name) const;
};

// An answer whose client went away before it was sent whole.
struct LoggedEnd {
  int seq = 0;               // the request's
  bool before_body = false;  // no byte of the body had gone out
  std::uint64_t sent = 0;    // body bytes sent by then
};

class TestServer {
 public:
  explicit TestServer(const nlohmann::json& scenario);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(const std::string& path) const;
  std::string origin() const;  // "http://127.0.0.1:{port}"

  // Every request logged so far, in arrival order (by its number).
  std::vector<LoggedRequest> requests() const;
  // Those for one path (query included when given).
  std::vector<LoggedRequest> requests_for(const std::string& path) const;
  // Every answer cut short by its client so far, in the order they ended.
  std::vector<LoggedEnd> ends() const;

  // Byte i of a generated body ("body_size" in a scenario).
  static std::uint8_t generated_byte(std::uint64_t i);
  // Bytes [start, start + n) of a generated body.
  static std::string generated(std::uint64_t start, std::uint64_t n);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int parent_end_ = -1;  // write end of the server's stdin: closing it ends the server
  std::uint16_t port_ = 0;
};

}  // namespace korvel::test
