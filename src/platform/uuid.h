// Random identifiers: UUID version 4 from the system's cryptographic random source.
#pragma once

#include <string>

namespace korvel {

// 36 lower-case characters, hyphenated 8-4-4-4-12, version nibble 4, variant 10.
std::string new_uuid_v4();

}  // namespace korvel
