// Random identifiers: UUID version 4 from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace korvel {

// 36 lower-case characters, hyphenated 8-4-4-4-12, version nibble 4, variant 10.
std::string new_uuid_v4();

// `n` characters from a-z and 0-9, from the same source: the unpredictable
// part of a temporary file's name.
std::string random_name_part(std::size_t n);

}  // namespace korvel
