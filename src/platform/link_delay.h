// The round trip a TCP connection's receiving end measures (the kernel's
// estimate from TCP timestamps: from an acknowledgement's stamp to the data
// that echoes it). It holds what waits in front of that data in a slow
// link's queue, which a new request on the same link waits behind as well.
//
// Error conventions: nullopt where it is not known (no socket yet, no
// timestamps, another system).
#pragma once

#include <chrono>
#include <optional>

#include <curl/curl.h>

namespace korvel {

// The receive round trip of the connection a libcurl handle is using now.
std::optional<std::chrono::microseconds> receive_round_trip(CURL* easy);

}  // namespace korvel
