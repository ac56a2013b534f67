/*
 * Tries a text against three fixed layouts in turn, each filling the same Fields, then checks
 * ranges and weekday and converts the date to seconds with integer arithmetic. The layout
 * functions test shape and month name; an impossible day such as 31 February, or an unknown day
 * name, passes them and is refused in parse_http_date. The machine's locale and time zone play no
 * part.
 */
#include "core/http_date.h"

#include <array>
#include <string_view>

namespace korvel {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday",
                                                       "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int weekday = -1;  // 0 = Monday
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}

// Reads exactly `count` decimal digits at s[pos].
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "HH:MM:SS" at s[pos].
bool time_of_day(std::string_view s, std::size_t pos, Fields& f) {
  return pos + 8 <= s.size() && digits(s, pos, 2, f.hour) && s[pos + 2] == ':' &&
         digits(s, pos + 3, 2, f.minute) && s[pos + 5] == ':' && digits(s, pos + 6, 2, f.second);
}

bool month_at(std::string_view s, std::size_t pos, Fields& f) {
  if (pos + 3 > s.size()) return false;
  // index_of gives -1 for an unknown name, so adding one makes that 0 and the real months 1 to 12.
  f.month = index_of(kMonths, s.substr(pos, 3)) + 1;
  return f.month > 0;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view s, Fields& f) {
  // The length is tested first: it keeps the fixed indexes after it inside the text and substr
  // from throwing.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT")
    return false;
  f.weekday = index_of(kShortDays, s.substr(0, 3));
  return digits(s, 5, 2, f.day) && month_at(s, 8, f) && digits(s, 12, 4, f.year) &&
         time_of_day(s, 17, f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850_date(std::string_view s, Fields& f) {
  // Long day names differ in length, so the positions are counted from behind the comma.
  const auto comma = s.find(", ");
  if (comma == std::string_view::npos) return false;
  f.weekday = index_of(kLongDays, s.substr(0, comma));
  std::string_view rest = s.substr(comma + 2);
  if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
      rest.substr(18) != " GMT")
    return false;
  int yy = 0;
  if (!digits(rest, 0, 2, f.day) || !month_at(rest, 3, f) || !digits(rest, 7, 2, yy) ||
      !time_of_day(rest, 10, f))
    return false;
  // Two-digit years turn at 70: "69" is 2069 and "70" is 1970, so this form covers 1970 to 2069.
  f.year = yy < 70 ? 2000 + yy : 1900 + yy;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (the day may also be written "06")
bool asctime_date(std::string_view s, Fields& f) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
  f.weekday = index_of(kShortDays, s.substr(0, 3));
  if (!month_at(s, 4, f)) return false;
  // A day below 10 may be padded with a blank; its one digit is then at index 9.
  if (s[8] == ' ') {
    if (!digits(s, 9, 1, f.day)) return false;
  } else if (!digits(s, 8, 2, f.day)) {
    return false;
  }
  return time_of_day(s, 11, f) && digits(s, 20, 4, f.year);
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m from 1 to 12, as it indexes the table.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  const int era = y / 400;
  const int yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April,
  // month 1, gives 155 / 5 = 31.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, which
  // therefore gives 0.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  Fields f;
  // Each further try starts from fresh Fields, since a layout that fails may have filled some
  // already.
  if (!imf_fixdate(text, f) && !rfc850_date(text, (f = Fields{})) &&
      !asctime_date(text, (f = Fields{})))
    return std::nullopt;
  // The month is checked before days_in_month uses it. Second 60 is refused, so a leap second does
  // not parse.
  if (f.weekday < 0 || f.year < 1970 || f.year > 9999 || f.month < 1 || f.month > 12 ||
      f.day < 1 || f.day > days_in_month(f.year, f.month) || f.hour > 23 || f.minute > 59 ||
      f.second > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(f.year, f.month, f.day);
  // 1970-01-01 was a Thursday (index 3 with Monday as 0).
  if ((days + 3) % 7 != f.weekday) return std::nullopt;
  // `days` is 64 bits wide, which keeps the product from overflowing for late years. 6 Nov 1994
  // 08:49:37 is day 9075: 784080000 + 31777 = 784111777.
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

}  // namespace korvel
