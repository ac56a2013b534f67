// The forms korvel gives meaning to in a file's name, in one place, by their
// grammar (ASCII letter case ignored: a file system may fold it; T is any
// text):
//   T.krv.part, T.krv.json          the part and state files beside T
//   T.tmp-{digits}-...              a temporary beside a file it replaces
//   T.krv-{hex}-{6 letters/digits}  a new file on its way to replace T
//   .krv_raw_...                    the media worker's raw temporaries
//   .krv-extract-{digits}-{digits}.tmp   an extraction's temporary
//   .T.krv-install-{digits}-...     the tool installer's staging file
//   .config_{digits}_...            a temporary of config.json
//   history.db.keep-{digits}-...    a kept copy of the history database
// A name korvel takes from outside (a server's, a URL's, a release asset's,
// an archive member's) is kept out of all of them by disown_korvel_forms;
// any other name, however alike ("backup.tmp-2024.tar", "a.krv"), is kept.
//
// Error conventions: pure functions; nothing here fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kPartFileSuffix = ".krv.part";
inline constexpr std::string_view kResumeStateSuffix = ".krv.json";
inline constexpr std::string_view kRawTempPrefix = ".krv_raw_";

// A new name for an extraction's temporary (a member's file before it is
// placed, the private directory a 7z archive is extracted into):
// ".krv-extract-{process id}-{n}.tmp", n counting this process's names.
std::string extraction_temp_name();

// Whether `name` is one extraction_temp_name makes (in any process), exactly.
bool is_extraction_temp_name(std::string_view name);

// Where the name takes one of korvel's forms: the dot that opens the form's
// mark (".krv.part" of "a.iso.krv.part", the first dot of ".krv_raw_x"), or
// none.
std::optional<std::size_t> korvel_form_at(std::string_view name);

// The name with the dot that opens each of korvel's forms in it made "_",
// until it takes none: "a.iso.krv.part" gives "a.iso_krv.part",
// "c.iso.krv.json.tmp-9-ab" gives "c.iso.krv.json_tmp-9-ab". Every other
// byte, and the length, stay.
std::string disown_korvel_forms(std::string name);

// Whether disown_korvel_forms would change the name.
bool holds_korvel_form(std::string_view name);

}  // namespace korvel
