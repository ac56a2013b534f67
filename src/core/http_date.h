// HTTP dates (RFC 9110): the preferred IMF-fixdate form and the two obsolete
// forms (RFC 850 and asctime), parsed strictly: exact layout, GMT only, a
// weekday that matches the date, years 1970 to 9999.
//
// Error conventions: parsing returns nullopt for any text that is not a date.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// Seconds since 1970-01-01T00:00:00Z.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace korvel
