// Where the program keeps its files: the home directory (config.json,
// history.db, logs), the default tool directory, and path normalisation.
//
// The environment and the file system are read at every call; nothing is
// cached and nothing is created here. None of these functions fails.
//
// Home directory, first rule that applies:
//   KORVEL_HOME (trimmed; "~" and "~/..." expand to the user profile),
//   LOCALAPPDATA/korvel, APPDATA/korvel, then <profile>/.config/korvel.
// The user profile is USERPROFILE, else HOME, else ".".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel {

std::filesystem::path home_dir();

// Makes a path absolute against the working directory, folds "." and ".."
// lexically, and resolves it to its canonical form when it exists.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// LOCALAPPDATA/Programs/krv/bin, else <profile>/.local/bin (not normalised).
std::string default_bin_dir();

// A configured directory with the user profile in place of a leading tilde:
// the text trimmed; empty stays empty; "~" is the profile; "~/rest" and
// "~\\rest" are the profile joined with rest; anything else ("~name"
// included) is the text as it stands.
std::filesystem::path expand_user_path(std::string_view text);

std::filesystem::path history_db_path();
std::filesystem::path logs_dir();

}  // namespace korvel
