/*
 * Asks the kernel for the receive-side round trip of the socket behind a libcurl handle.
 */
#include "platform/link_delay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace korvel {

std::optional<std::chrono::microseconds> receive_round_trip(CURL* easy) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return std::nullopt;
  }
  tcp_info info{};
  socklen_t len = sizeof info;
  // A kernel with a shorter tcp_info fills fewer bytes; zero means no estimate yet.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info ||
      info.tcpi_rcv_rtt == 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(info.tcpi_rcv_rtt);
}

}  // namespace korvel
