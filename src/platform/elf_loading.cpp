/*
 * Checks that an ELF file's headers are whole and finds the interpreter it names. read_elf_loading
 * goes step by step: the identification bytes choose a Layout and byte order, the header read with
 * them places the program header table, and its entries are then walked in order. Offsets and
 * sizes taken from the headers pass `within` before anything is read by them. elf_starts_here
 * applies the same reading to the interpreter.
 */
#include "platform/elf_loading.h"

#include <elf.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string_view>

#include "platform/elf_identity.h"
#include "platform/program_interpreter.h"

namespace korvel {
namespace {

// The longest interpreter path the kernel takes.
constexpr std::uint64_t kMaxInterpreter = 4096;

// Reads fixed-size fields of one byte order from a byte string.
class Fields {
 public:
  Fields(std::string_view bytes, bool big_endian) : bytes_(bytes), big_(big_endian) {}
  std::uint64_t at(std::size_t offset, std::size_t width) const {
    return elf_field(bytes_, offset, width, big_);
  }

 private:
  // Only a view: the string read from the file must outlive the Fields object.
  std::string_view bytes_;
  bool big_;
};

// Where the fields the loader reads sit, by class.
struct Layout {
  // The first row holds places in the ELF header, the second places within one table entry; `word`
  // is the width of p_offset and p_filesz. In a 64-bit file the second entry's p_filesz is at 56 +
  // 32 = 88 in the table.
  std::size_t header_size, phoff, phoff_width, phentsize, phnum;
  std::size_t entry_size, p_offset, p_filesz, word;
};
constexpr Layout kLayout32{sizeof(Elf32_Ehdr), 28, 4, 42, 44, sizeof(Elf32_Phdr), 4, 16, 4};
constexpr Layout kLayout64{sizeof(Elf64_Ehdr), 32, 8, 54, 56, sizeof(Elf64_Phdr), 8, 32, 8};

// The buffer is allocated at full size before reading, so callers bound `size` first. A short read
// gives nothing, never a partial string.
std::optional<std::string> read_at(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(out.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return out;
}

// Written with a subtraction because offset + size could wrap: 16 plus 2^64 - 8 comes to 8 and
// would seem to fit.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// The interpreter path of a PT_INTERP segment: absolute, its NUL last.
std::optional<std::string> interpreter_path(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
  // The size counts the NUL, so the shortest path, "/", takes 2 bytes.
  if (size < 2 || size > kMaxInterpreter) return std::nullopt;
  std::optional<std::string> bytes = read_at(in, offset, size);
  if (!bytes || bytes->back() != '\0') return std::nullopt;
  // Cut at the first NUL, which the test above guarantees to exist, even when more bytes follow
  // it.
  std::string path = bytes->substr(0, bytes->find('\0'));
  if (!path.starts_with('/')) return std::nullopt;
  return path;
}

}  // namespace

std::optional<ElfLoading> read_elf_loading(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) return std::nullopt;
  std::optional<std::string> ident = read_at(in, 0, EI_NIDENT);
  if (!ident || ident->compare(0, SELFMAG, ELFMAG) != 0) return std::nullopt;
  const char elf_class = (*ident)[EI_CLASS];
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) return std::nullopt;
  const Layout& l = elf_class == ELFCLASS64 ? kLayout64 : kLayout32;
  std::optional<std::string> header = read_at(in, 0, l.header_size);
  if (!header) return std::nullopt;
  const Fields h(*header, (*ident)[EI_DATA] == ELFDATA2MSB);
  const std::uint64_t phoff = h.at(l.phoff, l.phoff_width);
  const std::uint64_t phnum = h.at(l.phnum, 2);
  // PN_XNUM means the real count is kept elsewhere in the file; such files are refused. The count
  // is at most 65534 here, so the table size below cannot overflow.
  if (h.at(l.phentsize, 2) != l.entry_size || phnum == 0 || phnum == PN_XNUM) return std::nullopt;
  if (!within(phoff, phnum * l.entry_size, file_size)) return std::nullopt;
  std::optional<std::string> table = read_at(in, phoff, phnum * l.entry_size);
  if (!table) return std::nullopt;

  const Fields t(*table, (*ident)[EI_DATA] == ELFDATA2MSB);
  ElfLoading loading;
  bool loadable = false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::size_t entry = static_cast<std::size_t>(i * l.entry_size);
    const std::uint64_t type = t.at(entry, 4);
    const std::uint64_t offset = t.at(entry + l.p_offset, l.word);
    const std::uint64_t size = t.at(entry + l.p_filesz, l.word);
    // Applies to entries of every type, so a file cut short within a segment is refused even when
    // its table is whole.
    if (!within(offset, size, file_size)) return std::nullopt;
    loadable = loadable || type == PT_LOAD;
    if (type != PT_INTERP) continue;
    // A second PT_INTERP refuses the file instead of replacing the first path.
    if (loading.interpreter) return std::nullopt;
    loading.interpreter = interpreter_path(in, offset, size);
    if (!loading.interpreter) return std::nullopt;
  }
  if (!loadable) return std::nullopt;
  return loading;
}

bool elf_starts_here(const std::filesystem::path& file) {
  const std::optional<ElfLoading> loading = read_elf_loading(file);
  if (!loading) return false;
  if (!loading->interpreter) return true;
  // The kernel loads the interpreter as an ELF program of its own: a script
  // there, even an executable one, leaves the program unable to start.
  const std::string& interpreter = *loading->interpreter;
  // The interpreter's own PT_INTERP is not followed further. read_elf_identity adds the refusal of
  // an unknown byte order, which read_elf_loading would read as little-endian.
  return interpreter_starts_here(interpreter) && read_elf_identity(interpreter) && read_elf_loading(interpreter);
}

}  // namespace korvel
