// The name a download whose name the server chose is kept under: picked
// before any file is opened, never another download's part or state file.
#include "engine/free_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/request.h"
#include "engine/state.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The path of kUrl ends in "dl", not in x.iso, so a match with it can come only from the URL a
// state file records, not from the file's name.
constexpr const char* kUrl = "http://127.0.0.1/dl?id=7";
constexpr const char* kOtherUrl = "http://127.0.0.1/x.iso";

// A state of `url` at `dest`, sealed by korvel unless `sealed` is false (an
// earlier version's state, or one put there).
void save_state_of(const std::string& url, const fs::path& dest, bool sealed = true) {
  // The URL and the destination decide whose state this is; the size and the one segment only make
  // it a plausible half-done download, 40 of 100 bytes.
  ResumeState st;
  st.url = st.final_url = url;
  st.dest = dest;
  st.size = 100;
  st.segments = {{0, 40, 100}};
  if (sealed) {
    // ASSERT_TRUE leaves the enclosing function with a plain return, so this helper has to return
    // void.
    ASSERT_TRUE(write_resume_state(st, resume_state_path(dest)));
  } else {
    // Writes the serialized text straight to the state path, past write_resume_state, so the file
    // parses as a state but carries no seal.
    test::write_file(resume_state_path(dest), *serialize_resume_state(st));
  }
}

// Every file in the directory with its bytes (a link by its target).
std::map<std::string, std::string> contents(const fs::path& dir) {
  // A sorted map makes two listings comparable, since directory_iterator gives its entries in no
  // fixed order.
  std::map<std::string, std::string> m;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The link test comes first: reading through the dangling link of one case would find no file,
    // and its target is what must stay unchanged.
    m[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : test::read_file(e.path());
  }
  return m;
}

TEST(FreeName, PassesOverEverythingButItsOwnLeftovers) {
  const struct {
    const char* label;
    std::function<void(const fs::path& dir)> plant;
    const char* expected;  // the name chosen
    bool resume;
  } cases[] = {
      {"nothing there", [](const fs::path&) {}, "x.iso", false},
      {"a file of the user at the name", [](const fs::path& d) { test::write_file(d / "x.iso", "mine"); },
       "x (1).iso", false},
      {"another download's part and state files",
       [](const fs::path& d) {
         test::write_file(d / "x.iso.krv.part", "another's bytes");
         save_state_of(kOtherUrl, d / "x.iso");
       },
       "x (1).iso", false},
      {"another download's part file alone",
       [](const fs::path& d) { test::write_file(d / "x.iso.krv.part", "another's bytes"); }, "x (1).iso", false},
      {"a state file alone", [](const fs::path& d) { save_state_of(kOtherUrl, d / "x.iso"); }, "x (1).iso", false},
      {"an empty state file with a part file",
       [](const fs::path& d) {
         // An empty state names no URL, so the pair can't be shown to be this download's own and
         // the name is passed over.
         test::write_file(d / "x.iso.krv.part", "bytes");
         test::write_file(d / "x.iso.krv.json", "");
       },
       "x (1).iso", false},
      {"a dangling link at the part file's name",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "x.iso.krv.part"); }, "x (1).iso", false},
      {"its own part and state files",
       [](const fs::path& d) {
         test::write_file(d / "x.iso.krv.part", "own bytes");
         save_state_of(kUrl, d / "x.iso");
       },
       "x.iso", true},
      // Not left for good beside a numbered copy: set-up starts afresh there.
      {"a pair of its URL korvel did not seal (an earlier version's, or put there)",
       [](const fs::path& d) {
         test::write_file(d / "x.iso.krv.part", "older bytes");
         save_state_of(kUrl, d / "x.iso", false);
       },
       "x.iso", true},
      {"a pair of its URL whose part file has another name too",
       [](const fs::path& d) {
         test::write_file(d / "mine.txt", "the user's bytes");
         // Both names now lead to the same bytes: resuming into the part file would overwrite
         // mine.txt, so even a sealed state of the right URL doesn't win the name.
         fs::create_hard_link(d / "mine.txt", d / "x.iso.krv.part");
         save_state_of(kUrl, d / "x.iso");
       },
       "x (1).iso", false},
      {"its own state file without a part file", [](const fs::path& d) { save_state_of(kUrl, d / "x.iso"); },
       "x (1).iso", false},
      {"another's files, then its own under the next number",
       [](const fs::path& d) {
         test::write_file(d / "x.iso.krv.part", "another's bytes");
         save_state_of(kOtherUrl, d / "x.iso");
         test::write_file(d / "x (1).iso.krv.part", "own bytes");
         save_state_of(kUrl, d / "x (1).iso");
       },
       "x (1).iso", true},
      {"taken twice",
       [](const fs::path& d) {
         test::write_file(d / "x.iso", "mine");
         // A lone "{" is no complete JSON, yet the file's presence is enough to take number 1;
         // with x.iso taken as well, the choice falls on number 2.
         test::write_file(d / "x (1).iso.krv.json", "{");
       },
       "x (2).iso", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case keeps the files planted by one from taking names in the next.
    test::TempDir dir;
    c.plant(dir.path());
    const auto before = contents(dir.path());
    auto chosen = choose_free_name(dir.path() / "x.iso", kUrl);
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(chosen->dest, dir.path() / c.expected);
    EXPECT_EQ(chosen->resume, c.resume);
    EXPECT_EQ(contents(dir.path()), before);  // nothing opened for writing, made or removed
  }
}

}  // namespace
}  // namespace korvel
