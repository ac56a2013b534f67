/*
 * Turns loose text into the values the pip command compares: an operand into a project name, and
 * captured program output into versions, a C library and a set of names. The interpreter probe's
 * output is cut at its first newline; the head goes to the Python version reader, and the rest is
 * searched for C library lines. The functions share no state. Text that does not fit gives an
 * empty name, a missing version or no entry rather than an error.
 */
#include "package/pip_names.h"

#include <charconv>
#include <limits>

#include "core/text.h"

namespace korvel {
namespace {

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters and digits beyond ASCII: every code point from U+00C0 up except the
// white space, the two Latin-1 operators and the general punctuation block.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  // Of U+0080 to U+00BF only U+00AA, U+00B5 and U+00BA pass, the two ordinal signs and the micro
  // sign. U+00D7 and U+00F7 share this branch and so fail it.
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c >= 0x2000 && c <= 0x206F) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  return !is_unicode_space(c);
}

bool is_name_char(char32_t c) { return is_letter_or_digit(c) || c == '-' || c == '.' || c == '_'; }

// The byte length of the leading run of name characters.
std::size_t name_run_length(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    std::optional<char32_t> c = utf8_next(text, next);
    if (!c || !is_name_char(*c)) break;
    // Only an accepted character moves the end of the run, so the length falls between characters.
    // A sequence utf8_next gives no value for ends the run just as a blank does.
    pos = next;
  }
  return pos;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign for an unsigned value, hence the one "+" dropped above: "+3" reads as
  // 3, "++3" and "-3" as nothing. The end test refuses "11rc1", and 4294967296 is out of range.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "2.36" or "1.2.3": the first two numbers.
std::optional<CLibraryVersion> parse_libc_version(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // In "1.2.3" the dots are at 1 and 3, so the count is 3 - 1 - 1 = 1 and gives "2". In "2.36"
  // there is no second dot; the count is then huge and substr cuts it to the rest, "36".
  const std::string_view minor = text.substr(dot + 1, text.find('.', dot + 1) - dot - 1);
  std::optional<std::uint32_t> major_n = parse_u32(text.substr(0, dot));
  std::optional<std::uint32_t> minor_n = parse_u32(minor);
  if (!major_n || !minor_n) return std::nullopt;
  return CLibraryVersion{*major_n, *minor_n};
}

// The text after `prefix` on the first line that begins with it.
std::optional<std::string_view> line_after(std::string_view text, std::string_view prefix) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim_unicode(text.substr(0, end));
    if (line.starts_with(prefix)) return trim_unicode(line.substr(prefix.size()));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string strip_pip_prefix(std::string_view text) {
  if (starts_with_ascii_ci(text, "pip:") || starts_with_ascii_ci(text, "pip/")) return std::string(text.substr(4));
  if (starts_with_ascii_ci(text, "pypi:") || starts_with_ascii_ci(text, "pypi/")) return std::string(text.substr(5));
  return std::string(text);
}

std::string normalize_package_name(std::string_view text) {
  std::string out(text.substr(0, name_run_length(text)));
  for (char& c : out) {
    if (c == '.' || c == '_') c = '-';
  }
  return ascii_lower(out);
}

std::optional<PythonVersion> parse_python_version(std::string_view output) {
  const std::string_view text = trim_unicode(output);
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<std::uint32_t> major = parse_u32(text.substr(0, dot));
  // All that follows the first dot must be one number, so "3.11.2" gives nothing here, unlike in
  // parse_libc_version.
  std::optional<std::uint32_t> minor = parse_u32(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

InterpreterProbe parse_interpreter_probe(std::string_view output) {
  const std::size_t end = output.find('\n');
  InterpreterProbe probe{parse_python_version(output.substr(0, end)), {}};
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
  if (std::optional<std::string_view> glibc = line_after(rest, "glibc")) {
    probe.libc = {CLibraryFamily::glibc, parse_libc_version(*glibc)};
  } else if (line_after(rest, "musl libc")) {
    // This search starts again at the top of the rest, so the two musl lines may come in either
    // order.
    const std::optional<std::string_view> version = line_after(rest, "Version ");
    probe.libc = {CLibraryFamily::musl, version ? parse_libc_version(*version) : std::nullopt};
  }
  return probe;
}

std::set<std::string> parse_installed_list(std::string_view output) {
  std::set<std::string> names;
  std::size_t line_no = 0;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // Blank lines are counted too, so the first two lines go whatever they hold.
    if (line_no++ < 2) continue;
    const auto words = split_unicode_whitespace(line);
    if (words.empty()) continue;
    std::string name = normalize_package_name(words.front());
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

}  // namespace korvel
