// The secret kept in the home: made once, mode 0600, read through one
// descriptor; anything at its name that is not such a file is refused and
// left as it is.
#include "platform/secret_file.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(SecretFile, MadeOnceWithItsUsersModeAndReadBackTheSame) {
  test::TempDir dir;
  const fs::path key = dir / "home" / "resume.key";  // the home is made too
  auto made = read_or_make_secret(key, 32);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto again = read_or_make_secret(key, 32);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir / "home"), {}), std::vector<fs::path>{key});
  test::TempDir other;
  auto elsewhere = read_or_make_secret(other / "resume.key", 32);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, *made);
}

// Processes starting at once with no key all read the one that was made first.
TEST(SecretFile, RunsMakingItAtOnceAgreeOnOne) {
  test::TempDir dir;
  const fs::path key = dir / "resume.key";
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto s = read_or_make_secret(key, 32);
      if (s) got[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0].size(), 32u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// Plants what `plant` makes at a key's name: it is no key, refused naming the
// file and `why`, and left as it is.
void expect_refused_and_left(const std::function<void(const fs::path& key)>& plant, const std::string& why) {
  test::TempDir dir;
  const fs::path key = dir / "resume.key";
  plant(key);
  if (::testing::Test::HasFatalFailure()) return;
  struct stat before {};
  ASSERT_EQ(::lstat(key.c_str(), &before), 0);
  auto read = read_or_make_secret(key, 32);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), key.string() + why);
  struct stat after {};
  ASSERT_EQ(::lstat(key.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

// A link (even to a good key), another length or a directory is no key:
// refused, naming it, and left as it is.
TEST(SecretFile, AnythingButItsUsersOwnFileIsRefused) {
  const struct {
    const char* label;
    std::function<void(const fs::path& key)> plant;
    std::string why;
  } cases[] = {
      {"a link to a good key",
       [](const fs::path& key) {
         ASSERT_TRUE(read_or_make_secret(key.string() + ".real", 32));
         fs::create_symlink(key.string() + ".real", key);
       },
       " is a symbolic link"},
      {"an empty file", [](const fs::path& key) { test::write_file(key, ""); ::chmod(key.c_str(), 0600); },
       " is 0 bytes, not 32"},
      {"too long",
       [](const fs::path& key) { test::write_file(key, std::string(33, 'k')); ::chmod(key.c_str(), 0600); },
       " is 33 bytes, not 32"},
      {"a directory", [](const fs::path& key) { fs::create_directories(key); ::chmod(key.c_str(), 0700); },
       " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_refused_and_left(c.plant, c.why);
  }
}

// Its user's own key of the right length whose mode lets others in (a
// `chmod -R g+r` of the home) is still the key: its mode becomes 0600, and
// the caller is told what was mended. A key already 0600 is read as it is.
TEST(SecretFile, ALooseModeIsMendedAndSaid) {
  for (const mode_t loose : {0640, 0644, 0666, 0604}) {
    SCOPED_TRACE(loose);
    test::TempDir dir;
    const fs::path key = dir / "resume.key";
    auto made = read_or_make_secret(key, 32);
    ASSERT_TRUE(made);
    ASSERT_EQ(::chmod(key.c_str(), loose), 0);
    std::string mended;
    auto read = read_or_make_secret(key, 32, &mended);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, *made);
    char was[8];
    std::snprintf(was, sizeof was, "%04o", static_cast<unsigned>(loose));
    EXPECT_EQ(mended, key.string() + " could be read or written by other users (mode " + was +
                          "): its mode is now 0600");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string again = "stale";
    ASSERT_TRUE(read_or_make_secret(key, 32, &again));
    EXPECT_EQ(again, "");
  }
}

// Another user's file, even a good key, is refused the same way. (Only root
// can give a file away: elsewhere this case alone does not run.)
TEST(SecretFile, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  expect_refused_and_left(
      [](const fs::path& key) {
        ASSERT_TRUE(read_or_make_secret(key, 32));
        ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
      },
      " belongs to another user");
}

// A home that cannot be made (a file stands where it would be): no key, and the reason.
TEST(SecretFile, AHomeThatCannotBeWrittenGivesNoKey) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto read = read_or_make_secret(dir / "file" / "resume.key", 32);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "cannot read " + (dir / "file" / "resume.key").string() + ": Not a directory")
      << read.error().message();
}

}  // namespace
}  // namespace korvel
