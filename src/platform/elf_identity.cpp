/*
 * Decides from the first bytes of an ELF file whether its program runs on a given machine.
 * parse_elf_identity does the decoding, with elf_field putting multi-byte values together in the
 * file's own byte order. runs_here compares two identities and, only for a paired 32-bit one, goes
 * on to kernel_runs, which has exit_zero_program build a tiny program and starts it in a child
 * process. The answer is kept per processor for the life of the process, under a mutex.
 */
#include "platform/elf_identity.h"

#include <elf.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace korvel {
namespace {

// The identification bytes, e_type and e_machine.
constexpr std::size_t kHeaderBytes = EI_NIDENT + 4;
constexpr const char* kOwnExecutable = "/proc/self/exe";

using namespace std::string_view_literals;

// A 64-bit processor and the 32-bit one whose programs its kernel may run,
// with what a minimal program for the latter needs: its header flags and
// code that calls exit(0).
struct SiblingPair {
  std::uint16_t native;
  std::uint16_t sibling;
  std::uint32_t flags;
  std::string_view exit_zero;
};

// The sv suffix keeps the NUL bytes inside the code. Taken as a plain C string, the ARM code would
// end at its first byte and be empty.
constexpr SiblingPair kSiblings[] = {
    // mov eax, 1 (exit); xor ebx, ebx; int 0x80
    {EM_X86_64, EM_386, 0, "\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80"sv},
    // mov r0, #0; mov r7, #1 (exit); svc #0. The kernel takes only EABI programs.
    {EM_AARCH64, EM_ARM, EF_ARM_EABI_VER5, "\x00\x00\xa0\xe3\x01\x70\xa0\xe3\x00\x00\x00\xef"sv},
};

// Where the minimal program is loaded; the code follows the two headers.
constexpr std::uint32_t kLoadAddress = 0x08048000;
// 52 + 32 = 84 bytes (0x54), so the code starts at 0x08048054 once loaded.
constexpr std::uint32_t kHeadersSize = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);

const SiblingPair* pair_of_sibling(const ElfIdentity& id) {
  if (id.elf_class != ELFCLASS32 || id.data != ELFDATA2LSB) return nullptr;
  const auto* it = std::find_if(std::begin(kSiblings), std::end(kSiblings),
                                [&](const SiblingPair& p) { return p.sibling == id.machine; });
  return it == std::end(kSiblings) ? nullptr : it;
}

// Least significant byte first: 0x1000 in width 4 becomes 00 10 00 00. The width must be at most
// 8, or the shift would exceed the value's 64 bits.
void put_le(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Runs the program from an anonymous memory file; true when it exits with 0.
bool runs_from_memory(const std::string& program) {
  const int fd = ::memfd_create("korvel-elf-probe", MFD_CLOEXEC);
  if (fd < 0) return false;
  bool written = true;
  // A write may take fewer bytes than asked, so each round goes on from `done`. A result of zero
  // or less ends the loop, and no child is then started.
  for (std::size_t done = 0; written && done < program.size();) {
    const ssize_t n = ::write(fd, program.data() + done, program.size() - done);
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // -1 stands for a failed write as well as a failed fork, so the descriptor is closed on either
  // path before the one test below.
  pid_t pid = written ? ::fork() : -1;
  // The child may be a copy of a process with several threads, so it only fills local arrays and
  // calls exec or _exit. _exit is reached only when exec fails; it skips the parent's exit
  // handlers and buffered output, and 127 counts as "does not run".
  if (pid == 0) {
    char name[] = "korvel-elf-probe";
    char* argv[] = {name, nullptr};
    char* envp[] = {nullptr};
    ::fexecve(fd, argv, envp);
    ::_exit(127);
  }
  ::close(fd);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal has no exit status, so WIFEXITED has to be asked first.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::uint64_t elf_field(std::string_view bytes, std::size_t offset, std::size_t width, bool big_endian) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Bytes are taken from the most significant down, which in a little-endian file means from the
    // end: 3E 00 gives 0x00, then 0x3E, so 62. The cast to an unsigned byte keeps values from 0x80
    // up from being sign-extended into the result.
    const auto byte = static_cast<std::uint8_t>(bytes[offset + (big_endian ? i : width - 1 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

std::optional<ElfIdentity> parse_elf_identity(std::string_view header) {
  // The length test comes first, as the indexing below relies on 20 bytes being there.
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
  const auto type = static_cast<std::uint16_t>(elf_field(header, EI_NIDENT, 2, big_endian));
  id.machine = static_cast<std::uint16_t>(elf_field(header, EI_NIDENT + 2, 2, big_endian));
  id.program = type == ET_EXEC || type == ET_DYN;
  return id;
}

std::optional<ElfIdentity> read_elf_identity(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string header(kHeaderBytes, '\0');
  // A file shorter than the 20 bytes makes the read fail, so it gives nothing rather than a
  // zero-padded header.
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return std::nullopt;
  return parse_elf_identity(header);
}

std::optional<ElfIdentity> own_elf_identity() { return read_elf_identity(kOwnExecutable); }

std::optional<ElfIdentity> sibling_identity(const ElfIdentity& here) {
  if (here.elf_class != ELFCLASS64 || here.data != ELFDATA2LSB) return std::nullopt;
  for (const SiblingPair& p : kSiblings) {
    // `program` is set to true so that the whole-identity comparison in runs_here can match.
    if (p.native == here.machine) return ElfIdentity{ELFCLASS32, ELFDATA2LSB, p.sibling, true};
  }
  return std::nullopt;
}

std::optional<std::string> exit_zero_program(const ElfIdentity& id) {
  const SiblingPair* pair = pair_of_sibling(id);
  if (!pair) return std::nullopt;
  // The whole file is one segment: 84 + 9 = 93 bytes for i386, 84 + 12 = 96 for ARM.
  const std::uint32_t size = kHeadersSize + static_cast<std::uint32_t>(pair->exit_zero.size());
  std::string out(ELFMAG, SELFMAG);
  out += {ELFCLASS32, ELFDATA2LSB, EV_CURRENT, ELFOSABI_SYSV};
  out.resize(EI_NIDENT, '\0');
  put_le(out, ET_EXEC, 2);
  put_le(out, pair->sibling, 2);
  put_le(out, EV_CURRENT, 4);
  put_le(out, kLoadAddress + kHeadersSize, 4);  // e_entry
  put_le(out, sizeof(Elf32_Ehdr), 4);           // e_phoff
  put_le(out, 0, 4);                            // e_shoff
  put_le(out, pair->flags, 4);
  put_le(out, sizeof(Elf32_Ehdr), 2);
  put_le(out, sizeof(Elf32_Phdr), 2);
  put_le(out, 1, 2);  // e_phnum
  put_le(out, 0, 6);  // no section headers
  // The program header starts here, at byte 52, as e_phoff says. The fields above must keep adding
  // up to that.
  put_le(out, PT_LOAD, 4);
  // The segment maps the file from its start, headers included, which keeps offset and address
  // both multiples of the 0x1000 alignment.
  put_le(out, 0, 4);  // p_offset
  put_le(out, kLoadAddress, 4);
  put_le(out, kLoadAddress, 4);
  put_le(out, size, 4);  // p_filesz
  put_le(out, size, 4);  // p_memsz
  put_le(out, PF_R | PF_X, 4);
  put_le(out, 0x1000, 4);
  out += pair->exit_zero;
  return out;
}

bool kernel_runs(const ElfIdentity& id) {
  static std::mutex mutex;
  static std::map<std::uint16_t, bool> answers;
  const std::optional<std::string> program = exit_zero_program(id);
  if (!program) return false;
  // Held while the child runs, so a second caller waits for the answer instead of starting its
  // own.
  const std::lock_guard lock(mutex);
  // The processor is key enough, since exit_zero_program has already turned away anything but
  // 32-bit little-endian identities.
  auto [it, fresh] = answers.try_emplace(id.machine, false);
  if (fresh) it->second = runs_from_memory(*program);
  return it->second;
}

bool runs_here(const ElfIdentity& elf, const ElfIdentity& here) {
  if (elf.runs_like(here)) return true;
  // kernel_runs stands last because it may start a process; the cheaper tests rule out most files
  // first.
  return elf.program && sibling_identity(here) == elf && kernel_runs(elf);
}

}  // namespace korvel
