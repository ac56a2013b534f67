// The forms korvel gives meaning to in a file's name, in one place: the part
// and state files beside a destination ("{dest}.krv.part", "{dest}.krv.json"),
// the media worker's raw temporaries (".krv_raw_..."), the fresh names a file
// is moved through ("{to}.krv-..."), the tool installer's staging names
// (".{tool}.krv-install-...") and the temporaries beside a replaced file
// ("{target}.tmp-{pid}-...", kTempBesideMark). A name korvel takes from
// outside (a server's, a URL's, a release asset's) is kept out of all of them
// by disown_korvel_forms.
//
// Error conventions: pure functions; nothing here fails.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view kPartFileSuffix = ".krv.part";
inline constexpr std::string_view kResumeStateSuffix = ".krv.json";
inline constexpr std::string_view kRawTempPrefix = ".krv_raw_";

// The name with every dot that opens one of korvel's marks made "_": ".krv"
// followed by ".", "-" or "_", and ".tmp-" followed by a digit, letter case
// ignored (a file system may fold it). "a.iso.krv.part" gives
// "a.iso_krv.part", "c.iso.krv.json.tmp-9-ab" gives "c.iso_krv.json_tmp-9-ab".
// Every other byte, and the length, stay.
std::string disown_korvel_forms(std::string name);

// Whether disown_korvel_forms would change the name.
bool holds_korvel_form(std::string_view name);

}  // namespace korvel
