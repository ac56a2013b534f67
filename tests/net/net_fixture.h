// Shared pieces of the network tests: a loopback port nothing listens on, and
// shared clients whose waits between tries are recorded instead of slept.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/env_lookup.h"
#include "net/client.h"

namespace korvel::test {

inline std::uint16_t closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct RecordingClients {
  std::vector<std::chrono::nanoseconds> waits;
  HttpClients clients;

  explicit RecordingClients(HttpSettings settings = standard_http_settings(std::nullopt, std::nullopt),
                            const EnvLookup& env = EnvSnapshot())
      : clients(build(std::move(settings), env)) {
    clients.timing.sleep = [this](std::chrono::nanoseconds d) -> Task<void> {
      waits.push_back(d);
      co_return;
    };
  }

 private:
  static HttpClients build(HttpSettings s, const EnvLookup& env) {
    auto r = build_http_clients(std::move(s), env);
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(r).value();
  }
};

}  // namespace korvel::test
