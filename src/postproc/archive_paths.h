// Where an archive member may be written and whether a link stored in an
// archive may be created. Every extraction passes each member name and each
// link target through here before it touches the destination. Nothing here
// writes: it reads metadata and canonical forms of paths only.
//
// Error conventions: every refusal is a VerificationFailed Outcome with a fixed
// message; a path that cannot be canonicalised is an Io Outcome carrying the
// system's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

// Component-wise containment: `p` is `base` or lies below it (both canonical).
bool path_is_inside(const std::filesystem::path& p, const std::filesystem::path& base);

// What separates the segments of a member's name where it is written. The
// zip and tar readers take a backslash for a slash (a name made on Windows);
// 7-Zip on this platform writes a backslash as a character of the name
// ("a\x.txt" is one file). The refusals below read a backslash as a
// separator whichever way the name is written.
enum class NameSeparators : std::uint8_t { SlashOrBackslash, SlashOnly };

// A member's name, or a link's target, as it is written: every segment
// (between the separators, which stay) kept out of korvel's own forms
// (core/own_names.h: "d/big.bin.krv.part" -> "d/big.bin_krv.part"), so that
// no archive places a part, state or temporary file of korvel's. "." and
// ".." stay what they are.
std::string written_member_text(std::string_view text,
                                NameSeparators separators = NameSeparators::SlashOrBackslash);

// Whether written_member_text changes a segment of the name.
bool member_name_disowned(std::string_view name,
                          NameSeparators separators = NameSeparators::SlashOrBackslash);

// Refuses empty, absolute (leading slash or backslash, a second byte ':') and
// ".."-climbing names; otherwise the absolute path inside the canonical
// destination where the member lands (its name as written_member_text gives
// it), every existing prefix resolved.
Result<std::filesystem::path> check_member_name(std::string_view name,
                                                const std::filesystem::path& destination);

// Where an extraction writes or links a member: the same name rules, but only
// the parent is resolved; the last component is kept as written, so that an
// entry already standing there (a link from an earlier extraction, dangling
// or not) is replaced itself, never what it points to.
Result<std::filesystem::path> member_output_path(std::string_view name,
                                                 const std::filesystem::path& destination,
                                                 NameSeparators separators = NameSeparators::SlashOrBackslash);

// Refuses empty and absolute targets and any target that resolves (as
// written_member_text gives it) outside the destination: a hard link's target from the destination, a symbolic link's
// from the directory the link sits in. A ".." that climbs out of a segment of
// the target that does not exist yet is refused too: what that segment becomes
// later (a link made by a later member) would decide where ".." leads.
Status check_link_target(std::string_view member, std::string_view target,
                         const std::filesystem::path& destination, bool hard_link);

// How join_member_path treats a ".." that follows a segment it appended that
// does not exist on disk (a dangling link counts as missing in the strict rule).
enum class DotDotRule : std::uint8_t {
  Lexical,             // the ".." removes that segment
  RefuseAfterMissing,  // the ".." is an escape (link targets)
};

// Walks `relative` segment by segment from `start`, replacing every existing
// prefix by its canonical form, which must stay inside `base` (canonical);
// the end result must too.
Result<std::filesystem::path> join_member_path(const std::filesystem::path& base,
                                               const std::filesystem::path& start,
                                               std::string_view relative,
                                               DotDotRule rule = DotDotRule::Lexical,
                                               NameSeparators separators = NameSeparators::SlashOrBackslash);

// The refusal of two different stored names that are written to one path.
Outcome members_written_as_one(std::string_view first, std::string_view second);

// The link-escape refusal "Symlink/hardlink escapes destination directory: {} -> {}".
Outcome link_escape_error(std::string_view member, std::string_view target);

// Whether a link now on disk at `link` (made for `member` with the stored
// `target`) still resolves inside the canonical destination; an escape is
// link_escape_error. An absolute target must lie under the destination.
Status check_created_link(const std::filesystem::path& link, std::string_view member,
                          std::string_view target, const std::filesystem::path& destination);

}  // namespace korvel
