// What an ELF file's header says of the machine it runs on: its class (32- or
// 64-bit), its byte order and its processor (e_machine), and whether it is a
// program (an executable or a position-independent one) rather than an object
// file or a core dump. The install compares a candidate's with this process's
// own to tell a program that runs here: the same identity, or this machine's
// 32-bit sibling (i386 on x86-64, 32-bit ARM on AArch64) when the kernel
// starts such programs, which it is asked once by starting a minimal one.
//
// Error conventions: never fails; a file that cannot be read, or whose first
// bytes are no ELF header, gives nothing; a kernel that cannot be asked is
// taken to run no 32-bit programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

struct ElfIdentity {
  std::uint8_t elf_class = 0;  // EI_CLASS: ELFCLASS32 or ELFCLASS64
  std::uint8_t data = 0;       // EI_DATA: ELFDATA2LSB or ELFDATA2MSB
  std::uint16_t machine = 0;   // e_machine, read in the file's byte order
  bool program = false;        // e_type ET_EXEC or ET_DYN

  bool operator==(const ElfIdentity&) const = default;

  // Whether a program of this identity runs where `here` was read.
  bool runs_like(const ElfIdentity& here) const {
    return program && elf_class == here.elf_class && data == here.data && machine == here.machine;
  }
};

// The unsigned field of `width` bytes (at most 8) at `offset` of an ELF file's
// bytes, read in the file's byte order; the caller makes sure they are there.
std::uint64_t elf_field(std::string_view bytes, std::size_t offset, std::size_t width, bool big_endian);

// The identity in the first bytes of a file (at least the identification
// bytes, e_type and e_machine); nothing when they are no ELF header.
std::optional<ElfIdentity> parse_elf_identity(std::string_view header);

std::optional<ElfIdentity> read_elf_identity(const std::filesystem::path& file);

// This process's own: its executable's header (/proc/self/exe).
std::optional<ElfIdentity> own_elf_identity();

// The 32-bit programs a machine of identity `here` may run beside its own: an
// ELFCLASS32 program of the same byte order for the paired processor; nothing
// for a processor without such a pair.
std::optional<ElfIdentity> sibling_identity(const ElfIdentity& here);

// A minimal static program of the sibling identity `id` that exits with 0: an
// ELF header, one loadable segment and a few instructions. Nothing for an
// identity that is no sibling of a known pair.
std::optional<std::string> exit_zero_program(const ElfIdentity& id);

// Whether the kernel starts programs of the sibling identity `id`: the
// program above, written to an anonymous memory file and executed from it
// (no file in any directory, so a noexec temporary directory plays no part),
// exits with 0. Asked once per process and identity.
bool kernel_runs(const ElfIdentity& id);

// Whether a program of identity `elf` runs on a machine of identity `here`:
// it runs like `here`, or it is here's sibling and the kernel runs those.
bool runs_here(const ElfIdentity& elf, const ElfIdentity& here);

}  // namespace korvel
