#include "platform/elf_identity.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace korvel {
namespace {

// The first bytes of an ELF header: identification, e_type and e_machine.
std::string header(unsigned char elf_class, unsigned char data, std::uint16_t type, std::uint16_t machine) {
  std::string h(EI_NIDENT + 4, '\0');
  h.replace(0, SELFMAG, ELFMAG, SELFMAG);
  h[EI_CLASS] = static_cast<char>(elf_class);
  h[EI_DATA] = static_cast<char>(data);
  const bool big = data == ELFDATA2MSB;
  const auto put = [&](std::size_t at, std::uint16_t v) {
    h[at + (big ? 0 : 1)] = static_cast<char>(v >> 8);
    h[at + (big ? 1 : 0)] = static_cast<char>(v & 0xFF);
  };
  put(EI_NIDENT, type);
  put(EI_NIDENT + 2, machine);
  return h;
}

TEST(ElfIdentity, ReadsClassByteOrderProcessorAndKind) {
  const auto x86_64 = parse_elf_identity(header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64));
  ASSERT_TRUE(x86_64);
  EXPECT_EQ(x86_64->elf_class, ELFCLASS64);
  EXPECT_EQ(x86_64->machine, EM_X86_64);
  EXPECT_TRUE(x86_64->program);
  const auto s390x = parse_elf_identity(header(ELFCLASS64, ELFDATA2MSB, ET_EXEC, EM_S390));
  ASSERT_TRUE(s390x);
  EXPECT_EQ(s390x->machine, EM_S390);
  EXPECT_EQ(s390x->data, ELFDATA2MSB);
  EXPECT_TRUE(s390x->program);
  EXPECT_FALSE(s390x->runs_like(*x86_64));

  // An object file is no program; 32-bit x86 code is another class and processor.
  const auto object = parse_elf_identity(header(ELFCLASS64, ELFDATA2LSB, ET_REL, EM_X86_64));
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->runs_like(*x86_64));
  const auto i386 = parse_elf_identity(header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_386));
  ASSERT_TRUE(i386);
  EXPECT_FALSE(i386->runs_like(*x86_64));
  EXPECT_TRUE(x86_64->runs_like(*x86_64));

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
  EXPECT_FALSE(read_elf_identity(dir / "script"));
  EXPECT_FALSE(read_elf_identity(dir / "absent"));
  EXPECT_FALSE(read_elf_identity(dir.path()));
}

}  // namespace
}  // namespace korvel
