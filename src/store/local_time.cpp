#include "store/local_time.h"

namespace korvel {

namespace {

// `n` (0 <= n < 10^width) as `width` digits, leading zeros kept.
char* put_digits(char* at, int n, int width) {
  for (int i = width - 1; i >= 0; --i, n /= 10) at[i] = static_cast<char>('0' + n % 10);
  return at + width;
}

// The text of a time whose every field is in its usual range, the year of four
// digits: what strftime gives for it, without its parsing of the format.
std::optional<std::string> usual_time_text(const std::tm& t) {
  const bool usual = t.tm_year >= 1000 - 1900 && t.tm_year <= 9999 - 1900 && t.tm_mon >= 0 &&
                     t.tm_mon <= 11 && t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_hour >= 0 &&
                     t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 &&
                     t.tm_sec <= 60;
  if (!usual) return std::nullopt;
  char buf[19];
  char* at = put_digits(buf, t.tm_year + 1900, 4);
  *at++ = '-';
  at = put_digits(at, t.tm_mon + 1, 2);
  *at++ = '-';
  at = put_digits(at, t.tm_mday, 2);
  *at++ = ' ';
  at = put_digits(at, t.tm_hour, 2);
  *at++ = ':';
  at = put_digits(at, t.tm_min, 2);
  *at++ = ':';
  put_digits(at, t.tm_sec, 2);
  return std::string(buf, sizeof buf);
}

}  // namespace

std::string local_time_text(const Clock& clock) {
  const std::optional<std::tm> local = local_now(clock);
  if (!local) return "1970-01-01 00:00:00";
  if (std::optional<std::string> text = usual_time_text(*local)) return std::move(*text);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*local);
  return std::string(buf, n);
}

}  // namespace korvel
