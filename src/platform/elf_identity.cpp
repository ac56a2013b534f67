#include "platform/elf_identity.h"

#include <elf.h>

#include <fstream>
#include <string>

namespace korvel {
namespace {

// The identification bytes, e_type and e_machine.
constexpr std::size_t kHeaderBytes = EI_NIDENT + 4;
constexpr const char* kOwnExecutable = "/proc/self/exe";

std::uint16_t half_word(std::string_view bytes, std::size_t at, bool big_endian) {
  const auto b0 = static_cast<std::uint8_t>(bytes[at]);
  const auto b1 = static_cast<std::uint8_t>(bytes[at + 1]);
  return static_cast<std::uint16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
}

}  // namespace

std::optional<ElfIdentity> parse_elf_identity(std::string_view header) {
  if (header.size() < kHeaderBytes || header.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) {
    return std::nullopt;
  }
  ElfIdentity id;
  id.elf_class = static_cast<std::uint8_t>(header[EI_CLASS]);
  id.data = static_cast<std::uint8_t>(header[EI_DATA]);
  if ((id.elf_class != ELFCLASS32 && id.elf_class != ELFCLASS64) || (id.data != ELFDATA2LSB && id.data != ELFDATA2MSB)) {
    return std::nullopt;
  }
  const bool big_endian = id.data == ELFDATA2MSB;
  const std::uint16_t type = half_word(header, EI_NIDENT, big_endian);
  id.machine = half_word(header, EI_NIDENT + 2, big_endian);
  id.program = type == ET_EXEC || type == ET_DYN;
  return id;
}

std::optional<ElfIdentity> read_elf_identity(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string header(kHeaderBytes, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return std::nullopt;
  return parse_elf_identity(header);
}

std::optional<ElfIdentity> own_elf_identity() { return read_elf_identity(kOwnExecutable); }

}  // namespace korvel
