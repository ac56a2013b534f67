// Transfer rates: rate texts such as "4MBps", "10 KiB/s" or "off" parsed into
// bytes per second, and rates turned back into short display texts.
//
// Error conventions: a text that is not a rate gives a Usage outcome with the
// user-facing message; formatting never fails.
#pragma once

#include <string>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

// Bytes per second. 0 (and anything not above 0) means no limit.
using ByteRate = double;

// Parses a rate text. Multipliers K, M, G, T are powers of 1024; "b"/"bit(s)"
// units are bits. The switching-off words and every zero number give 0.
Result<ByteRate> parse_rate(std::string_view text);
// The entry point callers use; same result as parse_rate.
Result<ByteRate> parse_rate_str(std::string_view text);

// "4.0 MB/s", "1.5 KB/s" or "1023 B/s".
std::string format_rate(double bytes_per_second);

}  // namespace korvel
