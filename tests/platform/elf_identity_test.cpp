/*
 * Builds ELF headers in memory and real files on disk, reads both back as identities, and compares
 * those identities to decide whether one program runs like another. Identities then lead to their
 * 32-bit siblings and to tiny programs generated for them. Those programs are judged from outside
 * the code under test, first by readelf and then by starting one as a process, so the results
 * depend on the host's tools, processor and kernel.
 */
#include "platform/elf_identity.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

// The first bytes of an ELF header: identification, e_type and e_machine.
std::string header(unsigned char elf_class, unsigned char data, std::uint16_t type, std::uint16_t machine) {
  // Twenty bytes: the 16 of identification, then two 16-bit fields. Bytes not set below stay zero.
  std::string h(EI_NIDENT + 4, '\0');
  h.replace(0, SELFMAG, ELFMAG, SELFMAG);
  h[EI_CLASS] = static_cast<char>(elf_class);
  h[EI_DATA] = static_cast<char>(data);
  // Any value other than ELFDATA2MSB, even an invalid one, gets little-endian fields.
  const bool big = data == ELFDATA2MSB;
  const auto put = [&](std::size_t at, std::uint16_t v) {
    // EM_S390 is 22, or 0x0016: big-endian order puts 0x00 at offset 18 and 0x16 at 19,
    // little-endian order the reverse.
    h[at + (big ? 0 : 1)] = static_cast<char>(v >> 8);
    h[at + (big ? 1 : 0)] = static_cast<char>(v & 0xFF);
  };
  put(EI_NIDENT, type);
  put(EI_NIDENT + 2, machine);
  return h;
}

TEST(ElfIdentity, ReadsClassByteOrderProcessorAndKind) {
  // ET_DYN must count as a program, since position-independent executables carry that type.
  const auto x86_64 = parse_elf_identity(header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64));
  ASSERT_TRUE(x86_64);
  EXPECT_EQ(x86_64->elf_class, ELFCLASS64);
  EXPECT_EQ(x86_64->machine, EM_X86_64);
  EXPECT_TRUE(x86_64->program);
  // A reader that ignored the byte order would see 0x1600 here instead of EM_S390.
  const auto s390x = parse_elf_identity(header(ELFCLASS64, ELFDATA2MSB, ET_EXEC, EM_S390));
  ASSERT_TRUE(s390x);
  EXPECT_EQ(s390x->machine, EM_S390);
  EXPECT_EQ(s390x->data, ELFDATA2MSB);
  EXPECT_TRUE(s390x->program);
  EXPECT_FALSE(s390x->runs_like(*x86_64));

  // An object file is no program; 32-bit x86 code is another class and processor.
  const auto object = parse_elf_identity(header(ELFCLASS64, ELFDATA2LSB, ET_REL, EM_X86_64));
  ASSERT_TRUE(object);
  // Class, byte order and processor all match, so only the kind can make this false.
  EXPECT_FALSE(object->runs_like(*x86_64));
  const auto i386 = parse_elf_identity(header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_386));
  ASSERT_TRUE(i386);
  EXPECT_FALSE(i386->runs_like(*x86_64));
  EXPECT_TRUE(x86_64->runs_like(*x86_64));

  // The 19-byte header lacks the last byte of e_machine; the last two are long enough but name an
  // unknown class (7) and byte order (9).
  for (const std::string& bad : {std::string(), std::string("#!/bin/sh\necho hi\n"), header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_X86_64).substr(0, 19),
                                 header(7, ELFDATA2LSB, ET_EXEC, EM_X86_64), header(ELFCLASS64, 9, ET_EXEC, EM_X86_64)}) {
    EXPECT_FALSE(parse_elf_identity(bad)) << bad.size();
  }
}

TEST(ElfIdentity, ThisMachinesProgramsRunLikeThisProcess) {
  const std::optional<ElfIdentity> own = own_elf_identity();
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->program);
  const std::optional<ElfIdentity> sh = read_elf_identity("/bin/sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->runs_like(*own));

  test::TempDir dir;
  test::write_file(dir / "script", "#!/bin/sh\n");
  // A file that is not ELF, a missing path and a directory all give an empty result.
  EXPECT_FALSE(read_elf_identity(dir / "script"));
  EXPECT_FALSE(read_elf_identity(dir / "absent"));
  EXPECT_FALSE(read_elf_identity(dir.path()));
}

// What readelf, the binutils reader, says of a file's headers.
std::string readelf_headers(const std::filesystem::path& file) {
  SystemProcessRunner runner;
  auto out = runner.run_process({"readelf", {"-h", "-l", "-W", file.string()}, {}, {}});
  // The fallback text contains none of the words looked for, so a failed readelf shows up as a
  // failed match with this text printed.
  return out && out->exit_code == 0 ? out->stdout_text : std::string("readelf failed");
}

TEST(ElfIdentity, ThirtyTwoBitSiblingsAndTheirMinimalPrograms) {
  const ElfIdentity x86_64{ELFCLASS64, ELFDATA2LSB, EM_X86_64, true};
  const ElfIdentity aarch64{ELFCLASS64, ELFDATA2LSB, EM_AARCH64, true};
  EXPECT_EQ(sibling_identity(x86_64), (ElfIdentity{ELFCLASS32, ELFDATA2LSB, EM_386, true}));
  EXPECT_EQ(sibling_identity(aarch64), (ElfIdentity{ELFCLASS32, ELFDATA2LSB, EM_ARM, true}));
  // A sibling depends on byte order as well as processor: big-endian AArch64 has none, though the
  // little-endian one above does.
  EXPECT_FALSE(sibling_identity({ELFCLASS64, ELFDATA2LSB, EM_RISCV, true}));
  EXPECT_FALSE(sibling_identity({ELFCLASS64, ELFDATA2MSB, EM_AARCH64, true}));
  EXPECT_FALSE(exit_zero_program({ELFCLASS32, ELFDATA2LSB, EM_RISCV, true}));
  EXPECT_FALSE(exit_zero_program(x86_64));

  // Both minimal programs are well-formed executables of their processor.
  test::TempDir dir;
  struct Case {
    ElfIdentity id;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {*sibling_identity(x86_64), {"ELF32", "2's complement, little endian", "EXEC (Executable file)",
                                   "Intel 80386", "0x8048054", "LOAD"}},
      {*sibling_identity(aarch64), {"ELF32", "EXEC (Executable file)", "ARM",
                                    "Version5 EABI", "0x8048054", "LOAD"}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> program = exit_zero_program(c.id);
    ASSERT_TRUE(program);
    test::write_file(dir / "program", *program);
    // Reading the file back must give the same identity the program was generated from.
    EXPECT_EQ(read_elf_identity(dir / "program"), c.id);
    const std::string said = readelf_headers(dir / "program");
    for (const std::string& words : c.says) EXPECT_NE(said.find(words), std::string::npos) << words << "\n" << said;
    EXPECT_EQ(said.find("Warning"), std::string::npos) << said;
  }
}

// The kernel's answer from memory is the one it gives for the same program in
// a file: on x86-64, whether i386 programs start depends on the kernel's
// build and its boot settings (a machine may have the 32-bit support built in
// and switched off), not on anything a file under /proc says. Another
// processor's program never runs here.
TEST(ElfIdentity, TheKernelIsAskedByStartingTheMinimalProgram) {
  const std::optional<ElfIdentity> own = own_elf_identity();
  ASSERT_TRUE(own);
  // Never the host's own processor: an AArch64 host gets RISC-V, every other host AArch64.
  const auto other = static_cast<std::uint16_t>(own->machine == EM_AARCH64 ? EM_RISCV : EM_AARCH64);
  // Class and byte order are the host's, which leaves the processor as the only difference.
  const ElfIdentity foreign{own->elf_class, own->data, other, true};
  EXPECT_FALSE(runs_here(foreign, *own));
  EXPECT_FALSE(kernel_runs(foreign));
  // The previous test shows that no minimal program exists for this identity; the answer is then
  // plain false.
  EXPECT_FALSE(kernel_runs({ELFCLASS32, ELFDATA2LSB, EM_RISCV, true}));
  const std::optional<ElfIdentity> sibling = sibling_identity(*own);
  // Skipping only here lets the foreign-processor checks above run on every host.
  if (!sibling) GTEST_SKIP() << "no 32-bit sibling on this processor";
  test::TempDir dir;
  test::write_file(dir / "program", *exit_zero_program(*sibling));
  // Without execute permission the start would fail whatever the kernel supports, and the
  // comparison below would mean nothing.
  std::filesystem::permissions(dir / "program", std::filesystem::perms::owner_all);
  SystemProcessRunner runner;
  auto ran = runner.run_process({(dir / "program").string(), {}, {}, {}});
  // Failing to start and exiting non-zero both count as not running. Either outcome is acceptable,
  // as long as the answers below agree with it.
  const bool runs_from_file = ran && ran->exit_code == 0;
  EXPECT_EQ(kernel_runs(*sibling), runs_from_file);
  EXPECT_EQ(runs_here(*sibling, *own), runs_from_file);
  // The same identity marked as no program is refused even where the kernel runs the sibling.
  ElfIdentity object = *sibling;
  object.program = false;
  EXPECT_FALSE(runs_here(object, *own));
}

}  // namespace
}  // namespace korvel
