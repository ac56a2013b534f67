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

// The interpreter of a file that begins with "#!": the first word after it
// (blanks and tabs skipped) on the first line, as the kernel reads it from
// the file's first 256 bytes; an empty text when that line names none or runs
// past them. Nothing for a file that does not begin with "#!".
std::optional<std::string> script_interpreter(const std::filesystem::path& file);

}  // namespace korvel
