// Strict Base64 (RFC 4648, standard alphabet) in canonical form only: padding
// present exactly as the standard writes it, unused low bits of the last digit
// zero, no URL-safe characters, no blanks or other characters.
//
// Error conventions: decoding returns nullopt for any text that is not canonical.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

}  // namespace korvel
