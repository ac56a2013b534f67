// Environment variables that name paths, as a child process inherits them.
//
// A program korvel starts may run in another directory (pip's interpreter
// runs in a fresh empty one, 7-Zip in the extraction directory) or change to
// one itself (brew, the adb server, pip's build steps). A relative entry in
// PYTHONPATH, PATH or LD_LIBRARY_PATH would then name a place under that
// directory instead of the user's. Every variable of the table below has its
// relative entries made absolute against korvel's own working directory (the
// user's) before a child starts; all other variables pass unchanged.
//
// Empty entries of a list (a leading, doubled or trailing ':') are dropped:
// programs read one as "the current directory", which is where the program
// happens to run, not a place the user named; they come from joining a list
// with an unset variable (PYTHONPATH=$PYTHONPATH:lib), and korvel's own PATH
// look-up skips them too. A list left with no entry is left out as a whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

enum class PathForm {
  List,     // directories separated by ':'
  One,      // a single path
  Preload,  // the loader's preload list: ':' or ' ' between entries; only
            // entries with a '/' are paths, the others are names it searches for
};

struct PathVariable {
  std::string_view name;
  PathForm form;
};

// The variables whose values name paths for the programs korvel starts and
// for what those programs load: the loader, Python and pip, uv, OpenSSL,
// the XDG base directories and the temporary directory.
inline constexpr PathVariable kPathVariables[] = {
    {"PATH", PathForm::List},
    {"LD_LIBRARY_PATH", PathForm::List},
    {"LD_PRELOAD", PathForm::Preload},
    {"PYTHONPATH", PathForm::List},
    {"PYTHONHOME", PathForm::List},  // prefix[:exec_prefix]
    {"PYTHONUSERBASE", PathForm::One},
    {"PYTHONPYCACHEPREFIX", PathForm::One},
    {"PYTHONSTARTUP", PathForm::One},
    {"VIRTUAL_ENV", PathForm::One},
    {"SSL_CERT_FILE", PathForm::One},
    {"SSL_CERT_DIR", PathForm::List},
    {"REQUESTS_CA_BUNDLE", PathForm::One},
    {"CURL_CA_BUNDLE", PathForm::One},
    {"XDG_CONFIG_DIRS", PathForm::List},
    {"XDG_DATA_DIRS", PathForm::List},
    {"XDG_CONFIG_HOME", PathForm::One},
    {"XDG_CACHE_HOME", PathForm::One},
    {"XDG_DATA_HOME", PathForm::One},
    {"XDG_STATE_HOME", PathForm::One},
    {"TMPDIR", PathForm::One},
    {"HOME", PathForm::One},
};

// The table's form for a variable name, nullopt for a variable not in it.
std::optional<PathForm> path_form_of(std::string_view name);

// `value` with its relative entries made absolute against `base` (an
// absolute directory) and its empty entries dropped; nullopt when nothing is
// left. An empty `base` (the working directory is unknown) drops the relative
// entries too: no entry may be read from wherever the child runs.
std::optional<std::string> absolute_path_value(std::string_view value, PathForm form,
                                               const std::filesystem::path& base);

// One "NAME=VALUE" environment entry as a child receives it: rewritten by
// absolute_path_value when NAME is in the table, unchanged otherwise;
// nullopt when the entry is to be left out.
std::optional<std::string> child_environment_entry(std::string_view entry, const std::filesystem::path& base);

}  // namespace korvel
