// The interpreter the kernel starts a program through, and whether it can:
// an ELF program's loader (PT_INTERP, elf_loading.h) or the program a script
// names on its "#!" line. The kernel opens it for execution, so it must be an
// executable regular file here; a loader copied without its mode, a data file
// named in its place, or an interpreter that is not installed leaves the
// program unable to start ("Permission denied", "not found").
//
// Error conventions: never fails; a file that cannot be read gives nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel {

// A regular file (links followed) this process may execute.
bool is_executable_file(const std::string& path);

// An absolute path naming an executable regular file: an interpreter the
// kernel starts whatever directory the program is started in.
bool interpreter_starts_here(const std::string& path);

// The "#!" line of a script as the kernel splits it: the interpreter, and
// the rest of the line (blanks trimmed at both ends) as its one argument.
struct ScriptLine {
  std::string interpreter;  // empty when the line names none or runs past what the kernel reads
  std::string argument;
};
std::optional<ScriptLine> script_line(const std::filesystem::path& file);

// The interpreter of a file that begins with "#!": the first word after it
// (blanks and tabs skipped) on the first line, as the kernel reads it from
// the file's first 256 bytes; an empty text when that line names none or runs
// past them. Nothing for a file that does not begin with "#!".
std::optional<std::string> script_interpreter(const std::filesystem::path& file);

// Whether a file's "#!" line lets it start here (a file without one passes):
// its interpreter starts here (interpreter_starts_here), and when that is
// env (/usr/bin/env NAME) the program it is to run is found: NAME along
// `path_env` (the user's PATH), or NAME itself when it is an absolute path.
// The kernel hands env the rest of the line as one argument; only with -S
// does env split it, and then options and NAME=VALUE words come before NAME.
bool script_starts_here(const std::filesystem::path& file, const std::string& path_env);

}  // namespace korvel
