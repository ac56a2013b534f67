// The pinned-address road of send_with_retry: resolve a host through the
// operating system and keep the addresses of one family, so that a request can
// be pinned to an IPv4 or IPv6 address of its host.
//
// Error conventions: resolution failures come back as the resolver's error text;
// the caller treats them as "no addresses" and goes on.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "net/client.h"

namespace korvel {

// The addresses of the wanted family in their order, without repeats. An
// IPv4-mapped IPv6 address counts as IPv6.
std::vector<asio::ip::address> filter_addrs_by_family(const std::vector<asio::ip::address>& addrs,
                                                      IpFamily family);

// Blocking: every address getaddrinfo gives for `host` (brackets of an IPv6
// literal are dropped), in the resolver's order without repeats, or its error text.
std::variant<std::vector<asio::ip::address>, std::string> resolve_host_blocking(std::string_view host);

// The libcurl CONNECT_TO entry that sends every connection to `host`, whatever
// its port, to `address` on the same port.
std::string connect_to_entry(std::string_view host, const asio::ip::address& address);

}  // namespace korvel
