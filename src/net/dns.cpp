#include "net/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace korvel {
namespace {

void push_unique(std::vector<asio::ip::address>& out, const asio::ip::address& a) {
  if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

}  // namespace

std::vector<asio::ip::address> filter_addrs_by_family(const std::vector<asio::ip::address>& addrs,
                                                      IpFamily family) {
  std::vector<asio::ip::address> out;
  for (const auto& a : addrs) {
    if (family == IpFamily::V4Only && !a.is_v4()) continue;
    if (family == IpFamily::V6Only && !a.is_v6()) continue;
    push_unique(out, a);
  }
  return out;
}

std::variant<std::vector<asio::ip::address>, std::string> resolve_host_blocking(std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), "0", &hints, &list);
  if (rc != 0) return std::string(::gai_strerror(rc));
  std::vector<asio::ip::address> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      push_unique(out, asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      push_unique(out, asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

std::string connect_to_entry(std::string_view host, const asio::ip::address& address) {
  std::string target = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(host) + "::" + target + ":";
}

}  // namespace korvel
