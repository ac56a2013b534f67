#include "postproc/archive_paths.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/own_names.h"
#include "core/quoted_form.h"
#include <system_error>
#include <vector>

namespace korvel {

namespace fs = std::filesystem;

namespace {

std::string slashes_only(std::string_view text) {
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  return copy;
}

// The text with its separators made slashes.
std::string slash_separated(std::string_view text, NameSeparators separators) {
  return separators == NameSeparators::SlashOnly ? std::string(text) : slashes_only(text);
}

std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool is_absolute_text(std::string_view text) {
  if (text.empty()) return false;
  return text[0] == '/' || text[0] == '\\' || (text.size() >= 2 && text[1] == ':');
}

Outcome member_escape_error(std::string_view relative) {
  return Outcome::verification_failed(
      fmt::format("Archive member escapes destination directory: {}", relative));
}

Result<fs::path> canonical_destination(const fs::path& destination) {
  std::error_code ec;
  fs::path canon = fs::canonical(destination, ec);
  if (ec) return Outcome::io(ec);
  return canon;
}

// The name rules that need no disk: the name with its separators made
// slashes and each segment out of korvel's own forms (written_member_text).
Result<std::string> checked_member_text(std::string_view name, NameSeparators separators) {
  if (name.empty()) return Outcome::verification_failed("Empty archive member name");
  if (is_absolute_text(name)) {
    return Outcome::verification_failed(fmt::format("Absolute path in archive is forbidden: {}", name));
  }
  std::string copy = slashes_only(name);
  for (std::string_view segment : split_slashes(copy)) {
    if (segment == "..") {
      return Outcome::verification_failed(
          fmt::format("Path traversal in archive member is forbidden: {}", name));
    }
  }
  return written_member_text(slash_separated(name, separators), NameSeparators::SlashOnly);
}

}  // namespace

std::string written_member_text(std::string_view text, NameSeparators separators) {
  std::string out(text);
  const char* const between = separators == NameSeparators::SlashOnly ? "/" : "/\\";
  for (std::size_t start = 0; start <= out.size();) {
    const std::size_t end = std::min(out.find_first_of(between, start), out.size());
    const std::string disowned = disown_korvel_forms(out.substr(start, end - start));
    out.replace(start, end - start, disowned);  // the same length
    start = end + 1;
  }
  return out;
}

bool member_name_disowned(std::string_view name, NameSeparators separators) {
  return written_member_text(name, separators) != name;
}

bool path_is_inside(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator of the base
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

Result<fs::path> join_member_path(const fs::path& base, const fs::path& start,
                                  std::string_view relative, DotDotRule rule, NameSeparators separators) {
  fs::path current = start;
  int missing_depth = 0;  // trailing segments appended that do not exist on disk
  const std::string text = slash_separated(relative, separators);
  for (std::string_view segment : split_slashes(text)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (missing_depth > 0 && rule == DotDotRule::RefuseAfterMissing) {
        return member_escape_error(relative);
      }
      current = current.parent_path();
      missing_depth = std::max(0, missing_depth - 1);
      continue;
    }
    current /= fs::path(std::string(segment));
    std::error_code ec;
    const bool is_link = fs::is_symlink(fs::symlink_status(current, ec));
    if (!is_link && !fs::exists(fs::status(current, ec))) {
      ++missing_depth;
      continue;
    }
    fs::path canon = fs::canonical(current, ec);
    if (ec) {
      // A dangling link leads nowhere yet: in the strict walk it counts as a
      // segment that does not exist, so nothing may climb out of it.
      if (rule == DotDotRule::RefuseAfterMissing && is_link) {
        ++missing_depth;
        continue;
      }
      return Outcome::io(ec);
    }
    if (!path_is_inside(canon, base)) return member_escape_error(relative);
    current = std::move(canon);
  }
  if (!path_is_inside(current, base)) return member_escape_error(relative);
  return current;
}

Result<fs::path> check_member_name(std::string_view name, const fs::path& destination) {
  Result<std::string> text = checked_member_text(name, NameSeparators::SlashOrBackslash);
  if (!text) return std::move(text).error();
  Result<fs::path> dest = canonical_destination(destination);
  if (!dest) return std::move(dest).error();
  return join_member_path(*dest, *dest, *text);
}

Result<fs::path> member_output_path(std::string_view name, const fs::path& destination,
                                    NameSeparators separators) {
  Result<std::string> text = checked_member_text(name, separators);
  if (!text) return std::move(text).error();
  Result<fs::path> dest = canonical_destination(destination);
  if (!dest) return std::move(dest).error();
  // The last segment that names something; "." and empty ones name nothing.
  std::string_view whole = *text;
  std::string_view last;
  std::size_t parent_end = 0;
  std::size_t pos = 0;
  for (std::string_view segment : split_slashes(whole)) {
    if (!segment.empty() && segment != ".") {
      last = segment;
      parent_end = pos;
    }
    pos += segment.size() + 1;
  }
  if (last.empty()) return *dest;
  Result<fs::path> parent = join_member_path(*dest, *dest, whole.substr(0, parent_end), DotDotRule::Lexical,
                                             NameSeparators::SlashOnly);
  if (!parent) {
    if (parent.error().kind() == OutcomeKind::VerificationFailed) return member_escape_error(whole);
    return std::move(parent).error();
  }
  return *parent / fs::path(std::string(last));
}

Outcome members_written_as_one(std::string_view first, std::string_view second) {
  return Outcome::verification_failed("Archive members " + control_escaped(first) + " and " +
                                      control_escaped(second) + " would be written to one path");
}

Outcome link_escape_error(std::string_view member, std::string_view target) {
  return Outcome::verification_failed(
      fmt::format("Symlink/hardlink escapes destination directory: {} -> {}", member, target));
}

Status check_link_target(std::string_view member, std::string_view target,
                         const fs::path& destination, bool hard_link) {
  if (target.empty()) return Outcome::verification_failed(fmt::format("Empty link target for {}", member));
  if (is_absolute_text(target)) {
    return Outcome::verification_failed(
        fmt::format("Absolute link target in archive is forbidden: {} -> {}", member, target));
  }
  Result<fs::path> dest = canonical_destination(destination);
  if (!dest) return std::move(dest).error();
  Result<fs::path> link = member_output_path(member, *dest);
  if (!link) return std::move(link).error();
  const fs::path start = hard_link || !link->has_parent_path() ? *dest : link->parent_path();
  if (!join_member_path(*dest, start, written_member_text(target), DotDotRule::RefuseAfterMissing)) {
    return link_escape_error(member, target);
  }
  return {};
}

Status check_created_link(const fs::path& link, std::string_view member, std::string_view target,
                          const fs::path& destination) {
  std::error_code ec;
  // A later member of the same name may have replaced the link by a file.
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return {};
  const fs::path stored = fs::read_symlink(link, ec);
  if (ec) return Outcome::io(ec);
  fs::path start = link.parent_path();
  std::string relative = stored.string();
  if (stored.is_absolute()) {
    if (!path_is_inside(stored.lexically_normal(), destination)) return link_escape_error(member, target);
    start = destination;
    relative = stored.lexically_normal().lexically_relative(destination).string();
  }
  if (!join_member_path(destination, start, relative, DotDotRule::RefuseAfterMissing)) {
    return link_escape_error(member, target);
  }
  return {};
}

}  // namespace korvel
