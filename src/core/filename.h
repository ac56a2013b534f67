// Safe file names: any text (a title, a server-suggested name) turned into a
// name that Windows and every other file system accept, short enough that
// every file korvel makes from it fits a file system's name limit.
//
// Error conventions: never fails; the result is never empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

// The highest n of a numbered name "name (n).ext"; past it a name is not taken.
inline constexpr unsigned kMaxFileNumber = 10000;

// The longest name korvel makes, in bytes. A file system takes 255 bytes in a
// name; the rest is kept for what korvel adds to one: a number " (10000)"
// (8 bytes), a suffix such as ".krv.part" or ".krv.json" (9) and, after it, a
// temporary's ".tmp-{pid}-{12 letters}" (28, the process id in up to 10
// digits) or a replacement's ".krv-{inode}-{6 letters}" (28, the inode in up
// to 16 hexadecimal digits).
inline constexpr std::size_t kNameNumberBytes = 8;
inline constexpr std::size_t kNameSuffixBytes = 9;
inline constexpr std::size_t kNameTemporaryBytes = 28;
inline constexpr std::size_t kMaxNameBytes = 255 - kNameNumberBytes - kNameSuffixBytes - kNameTemporaryBytes;

// Replaces NUL and the characters " * / : < > ? | \ with "_", trims white
// space, answers "download" for a name of only dots and blanks, prefixes "_"
// to bare device names (con.txt -> _con.txt), cuts what is left to
// kMaxNameBytes (fit_filename) and, last, takes it out of korvel's own forms
// (disown_korvel_forms: "a.iso.krv.part" -> "a.iso_krv.part").
std::string sanitize_filename(std::string_view text);

// Whether sanitize_filename's last step changes the text's name: the name
// would otherwise take one of korvel's forms ("x.krv.part").
bool sanitize_disowns(std::string_view text);

// A file name the server chose (Content-Disposition, the last segment of a URL
// a redirect led to), as it is saved: sanitize_filename's name without its
// leading dots, taken off again after each trim, so that it never names a
// hidden file (".bashrc" and ". .bashrc" give "bashrc").
std::string server_chosen_filename(std::string_view text);

// The name cut to at most kMaxNameBytes at a character boundary, keeping its
// extension (as numbered_filename finds it) when that is at most half of
// it: 300 letters and ".pdf" give 206 letters and ".pdf". A name that fits
// is returned as it is.
std::string fit_filename(std::string_view name);

// Whether sanitize_filename cuts the text: it is longer than kMaxNameBytes
// once trimmed.
bool exceeds_name_limit(std::string_view text);

// The name with " (n)" before its extension, as browsers number a name that
// is taken: "a.iso" -> "a (1).iso", "a.tar.gz" -> "a (2).tar.gz", "README"
// -> "README (3)". `n` is at least 1.
std::string numbered_filename(std::string_view name, unsigned n);

}  // namespace korvel
