// The two services whose access tokens the program can use, with their words,
// labels, token variables and store keys, kept as one table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// The service word of the auth command and of the token lookups.
enum class AuthService : std::uint8_t { hf = 0, github = 1 };

struct AuthServiceInfo {
  std::string_view word;        // "hf", "github": also the store key
  std::string_view label;       // display name
  std::string_view first_var;   // token variables, in lookup order
  std::string_view second_var;
};

inline constexpr std::array<AuthServiceInfo, 2> kAuthServices = {{
    {"hf", "Hugging Face Hub", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"},
    {"github", "GitHub API", "GITHUB_TOKEN", "GH_TOKEN"},
}};

constexpr const AuthServiceInfo& service_info(AuthService s) {
  return kAuthServices[static_cast<std::size_t>(s)];
}

// The service named by the text (trimmed of Unicode white space, ASCII letters
// compared without case): "hf" or "github"; anything else gives nothing.
std::optional<AuthService> parse_auth_service(std::string_view text);

}  // namespace korvel
