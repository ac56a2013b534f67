// UrlProbe: what a header probe of a URL learned (see net/probe.h for the probe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

struct UrlProbe {
  std::optional<std::uint64_t> content_length;
  std::string final_url;                // after redirects; the probed text when nothing answered
  std::string content_type;             // empty when missing
  std::optional<std::string> filename;  // from content-disposition, already made safe
  std::optional<std::string> digest;    // 64 lower-case hex digits
  std::uint16_t status = 0;             // 0: nothing answered
  bool ok = false;
  bool accept_ranges = false;

  bool operator==(const UrlProbe&) const = default;
};

// The probe of a URL that nothing answered: status 0, final_url the URL text.
UrlProbe empty_probe(std::string url);

}  // namespace korvel
