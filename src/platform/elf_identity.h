// What an ELF file's header says of the machine it runs on: its class (32- or
// 64-bit), its byte order and its processor (e_machine), and whether it is a
// program (an executable or a position-independent one) rather than an object
// file or a core dump. The install compares a candidate's with this process's
// own to tell a program that runs here.
//
// Error conventions: never fails; a file that cannot be read, or whose first
// bytes are no ELF header, gives nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace korvel {

struct ElfIdentity {
  std::uint8_t elf_class = 0;  // EI_CLASS: ELFCLASS32 or ELFCLASS64
  std::uint8_t data = 0;       // EI_DATA: ELFDATA2LSB or ELFDATA2MSB
  std::uint16_t machine = 0;   // e_machine, read in the file's byte order
  bool program = false;        // e_type ET_EXEC or ET_DYN

  // Whether a program of this identity runs where `here` was read.
  bool runs_like(const ElfIdentity& here) const {
    return program && elf_class == here.elf_class && data == here.data && machine == here.machine;
  }
};

// The identity in the first bytes of a file (at least the identification
// bytes, e_type and e_machine); nothing when they are no ELF header.
std::optional<ElfIdentity> parse_elf_identity(std::string_view header);

std::optional<ElfIdentity> read_elf_identity(const std::filesystem::path& file);

// This process's own: its executable's header (/proc/self/exe).
std::optional<ElfIdentity> own_elf_identity();

}  // namespace korvel
