// Byte counts as the short size texts of the console: "512.0 B", "1.5 KB",
// "Unknown size", and the downloaded/total pair of the progress display; and
// the fixed-point number text they are made of. Pure functions; they cannot
// fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// `value` with `decimals` decimals as "{:W.Df}" formats it: a number padded
// on the left to `width` characters, inf and nan padded on the right.
void append_fixed(std::string& out, double value, int decimals, std::size_t width = 0);

// "Unknown size" without a value, "0 B" for 0 or less, otherwise one decimal
// and the unit B, KB, MB, GB, TB or PB (the last one unbounded).
std::string format_bytes(std::optional<double> bytes);
void append_bytes(std::string& out, std::optional<double> bytes);

// The downloaded size, and " / " and the total when the total is not 0.
std::string format_size_pair(std::int64_t downloaded, std::int64_t total);
void append_size_pair(std::string& out, std::int64_t downloaded, std::int64_t total);

}  // namespace korvel
