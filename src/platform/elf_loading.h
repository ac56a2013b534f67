// Whether the kernel can start an ELF program file on this machine, beyond
// its processor (elf_identity.h): its headers are whole, and the program
// interpreter it names (PT_INTERP, the dynamic loader) is an executable
// regular file here (program_interpreter.h). A program
// built against another C library names a loader this machine lacks (a musl
// program's /lib/ld-musl-x86_64.so.1 on a glibc system) and fails with "cannot
// execute: required file not found"; a file cut short or holding only an ELF
// header fails with "Exec format error".
//
// Error conventions: never fails; a file that cannot be read, or whose
// headers are not whole, gives nothing (and starts nowhere).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel {

struct ElfLoading {
  std::optional<std::string> interpreter;  // the PT_INTERP path; none for a static program
};

// What starting the program needs; nothing unless its headers are whole: the
// ELF header and the program header table lie within the file, with entries
// of the size its class uses; it has a loadable segment; every segment's
// bytes in the file lie within it; and any PT_INTERP (one at most) is an
// absolute path ending in its NUL.
std::optional<ElfLoading> read_elf_loading(const std::filesystem::path& file);

// Whether the program's headers are whole and its interpreter, if it names
// one, is an executable regular file here (links followed) that is itself an
// ELF program with whole headers.
bool elf_starts_here(const std::filesystem::path& file);

}  // namespace korvel
