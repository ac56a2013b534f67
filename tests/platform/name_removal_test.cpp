#include "platform/name_removal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_ops.h"
#include "support/swapping_name_steps.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The file held open is "held" in dir/d; what another process may do to the
// names, before the removal or between its look and its unlink, never costs
// a file that is not the held one.
TEST(NameRemoval, RemovesOnlyTheNameOfTheHeldFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> before;   // on dir/d before the removal
    std::function<void(const fs::path& dir)> between;  // after the look, before the unlink
    bool removed;
    const char* at_name;  // what reading dir/d/held then gives; nullptr: nothing is there
  };
  const auto plant = [](const fs::path& dir) {
    fs::rename(dir / "d" / "held", dir / "d" / "moved-aside");
    test::write_file(dir / "d" / "held", "planted");
  };
  const auto link = [](const fs::path& dir) {
    fs::rename(dir / "d" / "held", dir / "d" / "moved-aside");
    fs::create_symlink("moved-aside", dir / "d" / "held");
  };
  const auto swap_directory = [](const fs::path& dir) {
    fs::rename(dir / "d", dir / "d-moved");
    fs::create_directory(dir / "d");
    test::write_file(dir / "d" / "held", "planted");
  };
  const Case cases[] = {
      {"the name still holds it", nullptr, nullptr, true, nullptr},
      {"another file put at the name", plant, nullptr, false, "planted"},
      {"a link to it put at the name", link, nullptr, false, "korvel's"},
      {"the directory replaced between the look and the unlink", nullptr, swap_directory, true, "planted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "d");
    test::write_file(dir / "d" / "held", "korvel's");
    const UniqueFd fd(::open((dir / "d" / "held").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    if (c.before) c.before(dir.path());
    test::SwappingNameSteps steps([&] {
      if (c.between) c.between(dir.path());
    });
    EXPECT_EQ(remove_name_of_open_file(dir / "d" / "held", fd.get(), steps), c.removed);
    if (c.at_name != nullptr) {
      EXPECT_EQ(test::read_file(dir / "d" / "held"), c.at_name);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "d" / "held")));
    }
    if (c.before) {
      EXPECT_EQ(test::read_file(dir / "d" / "moved-aside"), "korvel's");
    }
    if (c.between) {
      EXPECT_FALSE(fs::exists(dir / "d-moved" / "held")) << "the held file's own name goes";
    }
  }
}

// A directory reached through a link the user made is the directory: the
// held file's name in it goes.
TEST(NameRemoval, ADirectoryReachedThroughALinkIsTheDirectory) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink("real", dir / "via");
  test::write_file(dir / "real" / "held", "korvel's");
  const UniqueFd fd(::open((dir / "via" / "held").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(remove_name_of_open_file(dir / "via" / "held", fd.get()));
  EXPECT_FALSE(fs::exists(dir / "real" / "held"));
}

}  // namespace
}  // namespace korvel
