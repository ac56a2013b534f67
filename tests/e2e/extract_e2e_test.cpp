// `korvel extract` through the binary: names in any script whatever the
// locale, member names with control characters in text and JSON lines, an
// archive holding a member of its own name, a run killed in the middle of a
// member, sparse members (whole and cut short), and archives whose members
// take more than the disk has room for, 7z bombs included; a killed 7z run's
// private directory, removed by the next clean or extraction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "download_harness.h"
#include "postproc/archive_fixture.h"
#include "run_korvel.h"
#include "support/small_tmpfs.h"
#include "support/system_path.h"
#include "support/temp_dir.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ExtractE2E : public ::testing::Test {
 protected:
  ExtractE2E() {
    fs::create_directories(home());
    write_file(home() / "config.json", R"({"isp": "TestNet"})" "\n");
  }
  fs::path home() const { return dir_.path() / "home"; }
  RunResult korvel(const std::vector<std::string>& args, std::optional<std::string> lc_all = std::nullopt) {
    RunOptions o;
    o.env = {{"KORVEL_HOME", home().string()}, {"HOME", home().string()}, {"PATH", kSystemPath},
             {"KORVEL_MEDIA_WORKER", std::nullopt}, {"LANG", std::nullopt}, {"LC_CTYPE", std::nullopt},
             {"LC_ALL", std::move(lc_all)}};
    return run_korvel(args, o);
  }
  TempDir dir_;
};

TEST_F(ExtractE2E, NonAsciiNamesAreExtractedWhateverTheLocale) {
  const std::vector<std::string> names = {"caf\u00e9.txt", "\u041f\u0440\u0438\u0432\u0435\u0442.txt",
                                          "\u65e5\u672c\u8a9e.txt", "\U0001F600.txt"};
  json members = json::array();
  for (const std::string& n : names) members.push_back({{"name", n}, {"data", n}});
  for (const std::string format : {"zip", "pax.tar", "tar"}) {
    const fs::path archive = dir_.path() / ("a." + format);
    make_archive(archive, format, members);
    for (const std::optional<std::string>& locale : {std::optional<std::string>("C.UTF-8"), std::optional<std::string>()}) {
      SCOPED_TRACE(format + " with LC_ALL=" + locale.value_or("(unset)"));
      const fs::path out = dir_.path() / "out";
      fs::remove_all(out);
      RunResult r = korvel({"extract", archive.string(), out.string()}, locale);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "result: success \u2014 " + archive.string() + "\n");
      for (const std::string& n : names) EXPECT_EQ(read_file(out / n), n);
    }
  }
}

// Errors of the system name what they met: the destination that is a file,
// and the member whose name the file system refuses.
TEST_F(ExtractE2E, ErrorsNameTheDestinationAndTheMember) {
  const fs::path archive = dir_.path() / "a.tar";
  const std::string long_name(300, 'n');
  make_archive(archive, "tar", {{{"name", "ok.txt"}, {"data", "x"}}, {{"name", long_name}, {"data", "x"}}});
  const fs::path file = dir_.path() / "a-file";
  write_file(file, "the user's own");
  RunResult into_file = korvel({"extract", archive.string(), file.string()});
  EXPECT_EQ(into_file.status, 1);
  EXPECT_EQ(into_file.out, "result: failure \u2014 " + archive.string() + ": I/O error: cannot extract into " +
                               file.string() + ": Not a directory\n");
  EXPECT_EQ(read_file(file), "the user's own");
  const fs::path out = dir_.path() / "out";
  RunResult too_long = korvel({"extract", archive.string(), out.string()});
  EXPECT_EQ(too_long.status, 1);
  EXPECT_EQ(too_long.out, "result: failure \u2014 " + archive.string() + ": I/O error: cannot extract member " +
                              long_name + " into " + out.string() + ": File name too long\n");
}

TEST_F(ExtractE2E, ControlCharactersInMemberNamesAreEscapedInTextLinesOnly) {
  const fs::path forged = dir_.path() / "forged.zip";
  make_archive(forged, "zip", {{{"name", "ok"}, {"data", "x"}},
                               {{"name", "../x\nresult: success \u2014 forged.txt"}, {"data", "x"}}});
  RunResult text = korvel({"extract", forged.string(), (dir_.path() / "out").string()});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "result: failure \u2014 " + forged.string() +
                          ": verification failed: Path traversal in archive member is forbidden: "
                          "../x\\nresult: success \u2014 forged.txt\n");
  RunResult as_json = korvel({"--json", "extract", forged.string(), (dir_.path() / "out").string()});
  const json j = json::parse(as_json.out);
  EXPECT_EQ(j["error"], "verification failed: Path traversal in archive member is forbidden: "
                        "../x\nresult: success \u2014 forged.txt");

  // A right-to-left override and a line separator would reorder or break the line.
  const fs::path bidi = dir_.path() / "bidi.zip";
  make_archive(bidi, "zip", {{{"name", "../evil\u202Etxt.exe\u2028x"}, {"data", "x"}}});
  RunResult shown = korvel({"extract", bidi.string(), (dir_.path() / "out").string()});
  EXPECT_EQ(shown.out, "result: failure \u2014 " + bidi.string() +
                           ": verification failed: Path traversal in archive member is forbidden: "
                           "../evil\\u{202e}txt.exe\\u{2028}x\n");

  // A name with control characters that is otherwise fine keeps them on disk.
  const std::string odd = "line\nfeed \x1b[1m.txt";
  const fs::path good = dir_.path() / "good.tar";
  make_archive(good, "tar", {{{"name", odd}, {"data", "kept"}}});
  RunResult ok = korvel({"extract", good.string(), (dir_.path() / "good").string()});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(read_file(dir_.path() / "good" / odd), "kept");
}

// A member that would take one of korvel's own forms is written with the
// dot that opens the form made "_", and the result says so, member by
// member: in the text line after the archive, in JSON as "saved_as".
TEST_F(ExtractE2E, MembersWrittenUnderAChangedNameAreSaid) {
  const json members = {{{"name", "big.bin.krv.part"}, {"data", "part"}},
                        {{"name", "d.krv.json/x.tmp-12-abcdefabcdef"}, {"data", "x"}},
                        {{"name", "plain.txt"}, {"data", "plain"}}};
  for (const std::string format : {"tar", "zip"}) {
    SCOPED_TRACE(format);
    const fs::path archive = dir_.path() / ("a." + format);
    make_archive(archive, format, members);
    const fs::path out = dir_.path() / ("out-" + format);
    fs::create_directories(out);
    const fs::path canon = fs::canonical(out);
    RunResult text = korvel({"extract", archive.string(), out.string()});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_EQ(text.out, "result: success \u2014 " + archive.string() + " \u2014 member \"big.bin.krv.part\" saved as " +
                            (canon / "big.bin_krv.part").string() +
                            " \u2014 member \"d.krv.json/x.tmp-12-abcdefabcdef\" saved as " +
                            (canon / "d_krv.json/x_tmp-12-abcdefabcdef").string() + "\n");
    EXPECT_EQ(read_file(out / "big.bin_krv.part"), "part");
    EXPECT_EQ(read_file(out / "d_krv.json/x_tmp-12-abcdefabcdef"), "x");
    EXPECT_FALSE(fs::exists(out / "big.bin.krv.part"));

    RunResult as_json = korvel({"--json", "extract", archive.string(), out.string()});
    EXPECT_EQ(as_json.status, 0) << as_json.out << as_json.err;
    const json j = json::parse(as_json.out);
    EXPECT_EQ(j["target"], archive.string());
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["saved_as"], json::parse("[{\"member\": \"big.bin.krv.part\", \"file_path\": \"" +
                                         (canon / "big.bin_krv.part").string() +
                                         "\"}, {\"member\": \"d.krv.json/x.tmp-12-abcdefabcdef\", \"file_path\": \"" +
                                         (canon / "d_krv.json/x_tmp-12-abcdefabcdef").string() + "\"}]"));
  }
  // 7-Zip's road says the same.
  if (find_in_path("7zz", "/usr/bin:/bin")) {
    const fs::path src = dir_.path() / "src7z";
    fs::create_directories(src);
    write_file(src / "big.bin.krv.part", "part");
    const fs::path archive = dir_.path() / "a.7z";
    SystemProcessRunner runner;
    auto made = runner.run_process(CommandSpec{"/usr/bin/7zz", {"a", archive.string(), "."}, {}, src.string()});
    ASSERT_TRUE(made.ok() && made->exit_code == 0);
    const fs::path out = dir_.path() / "out-7z";
    fs::create_directories(out);
    RunResult text = korvel({"extract", archive.string(), out.string()});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_EQ(text.out, "result: success \u2014 " + archive.string() + " \u2014 member \"big.bin.krv.part\" saved as " +
                            (fs::canonical(out) / "big.bin_krv.part").string() + "\n");
    EXPECT_EQ(dir_names(out), std::vector<std::string>{"big.bin_krv.part"});
  }
  // Nothing is said when no name changed.
  const fs::path plain = dir_.path() / "plain.tar";
  make_archive(plain, "tar", {{{"name", "backup.tmp-2024.tar"}, {"data", "b"}}});
  RunResult quiet = korvel({"--json", "extract", plain.string(), (dir_.path() / "plain").string()});
  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_FALSE(json::parse(quiet.out).contains("saved_as")) << quiet.out;
  EXPECT_EQ(read_file(dir_.path() / "plain" / "backup.tmp-2024.tar"), "b");
}

// `korvel extract self.tar` with the default destination, the archive's own
// folder: the first member, of the archive's name, replaces the archive there,
// and the rest still comes from the archive as opened.
TEST_F(ExtractE2E, AMemberNamedLikeTheArchiveReplacesItAndTheRunGoesOn) {
  const fs::path folder = dir_.path() / "downloads";
  fs::create_directories(folder);
  make_archive(folder / "self.tar", "tar", {{{"name", "self.tar"}, {"data", "inner"}}, {{"name", "b.txt"}, {"data", "B"}}});
  RunResult r = korvel({"extract", (folder / "self.tar").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(folder / "self.tar"), "inner");
  EXPECT_EQ(read_file(folder / "b.txt"), "B");
}

// Whether the process has a file open in `dir` (named or not).
bool writes_into(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.parent_path() == dir) return true;
  }
  return false;
}

// Starts `korvel extract archive out` and sends `sig` once the first member
// stands and the second is being written; the run's end status, or nullopt
// when the run ended before it was seen writing.
std::optional<int> kill_while_writing(const fs::path& archive, const fs::path& out, int sig) {
  KorvelEnv env;
  fs::create_directories(out);
  const fs::path dest = fs::canonical(out);
  const pid_t pid = env.start({"extract", archive.string(), out.string()});
  if (pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    writing = fs::exists(dest / "first.txt") && writes_into(pid, dest);
    if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, sig);
  const KorvelRun run = env.finish(pid);
  if (!writing) return std::nullopt;
  return run.status;
}

TEST_F(ExtractE2E, ARunKilledInTheMiddleOfAMemberLeavesNoPartialFile) {
  const fs::path archive = dir_.path() / "big.zip";
  make_archive(archive, "zip", {{{"name", "first.txt"}, {"data", "1"}},
                                {{"name", "big.bin"}, {"zeros", 256 << 20}}});
  for (const int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    const fs::path out = dir_.path() / "out";
    // A busy machine may let a run finish the member before it is caught
    // writing: three tries.
    std::optional<int> status;
    for (int attempt = 0; attempt < 3 && status != 128 + sig; ++attempt) {
      fs::remove_all(out);
      status = kill_while_writing(archive, out, sig);
    }
    ASSERT_EQ(status, 128 + sig) << "no run was killed while writing the member";
    EXPECT_EQ(dir_names(out), std::vector<std::string>{"first.txt"});
  }
}

// A 16 MiB file holding three runs of data, the rest holes.
void write_sparse_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string head(4096, 'h'), middle(4096, 'm'), tail = "the end\n";
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 5 << 20), static_cast<ssize_t>(middle.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), (16 << 20) - tail.size()), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

std::uint64_t allocated_bytes(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? std::uint64_t(st.st_blocks) * 512 : ~std::uint64_t{0};
}

// A sparse file archived by GNU tar, in its own sparse form and in the pax
// one, comes out byte for byte with its holes: its data takes a few blocks,
// not 16 MiB.
TEST_F(ExtractE2E, SparseFilesComeOutWithTheirHoles) {
  const fs::path source = dir_.path() / "src";
  fs::create_directories(source);
  write_sparse_file(source / "disk.img");
  const SmallTmpfs disk(dir_.path() / "disk", 64 << 20);
  for (const std::vector<std::string>& tar_format : {std::vector<std::string>{}, {"--format=posix"}}) {
    SCOPED_TRACE(tar_format.empty() ? "gnu" : tar_format[0]);
    const fs::path archive = dir_.path() / "sparse.tar";
    std::vector<std::string> args = {"--sparse", "-cf", archive.string(), "-C", source.string(), "disk.img"};
    args.insert(args.begin(), tar_format.begin(), tar_format.end());
    SystemProcessRunner runner;
    auto made = runner.run_process({"tar", args, {}, {}});
    ASSERT_TRUE(made.ok() && made->exit_code == 0);
    ASSERT_LT(fs::file_size(archive), 1u << 20);  // tar stored the holes as holes
    const fs::path out = disk.path() / "out";
    fs::remove_all(out);
    RunResult r = korvel({"extract", archive.string(), out.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out / "disk.img") == read_file(source / "disk.img"));
    EXPECT_EQ(fs::file_size(out / "disk.img"), 16u << 20);
    EXPECT_LT(allocated_bytes(out / "disk.img"), 1u << 20);
  }
}

// Members that would not fit in the space left: a sparse member of 1 TiB
// with one byte of data (plain and gzipped, 10 KiB and 180 bytes), a zip
// member of 100 MiB of zeros, on a 64 MiB file system. Each ends at once with
// an error naming the member, and nothing of it is written. So does a sparse
// member whose stored data lies past the length its header states.
TEST_F(ExtractE2E, MembersLongerThanTheRoomLeftAreRefusedUnwritten) {
  const SmallTmpfs disk(dir_.path() / "disk", 64 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const json bomb = {{{"name", "bomb.bin"}, {"data", "x"}, {"pax", {{"GNU.sparse.size", "1099511627776"}}}}};
  const json past = {{{"name", "past.bin"},
                      {"data", "x"},
                      {"pax", {{"GNU.sparse.size", "10"}, {"GNU.sparse.map", "1099511627775,1"}}}}};
  struct Case {
    std::string file;
    std::string format;
    json members;
    std::string error;  // after "cannot extract member " or the reader's words
  };
  const std::vector<Case> cases = {
      {"bomb.tar", "pax.tar", bomb, "cannot extract member bomb.bin into {}: it holds 1099511627776 bytes"},
      {"bomb.tar.gz", "pax.tar.gz", bomb, "cannot extract member bomb.bin into {}: it holds 1099511627776 bytes"},
      {"zeros.zip", "zip", {{{"name", "zeros.bin"}, {"zeros", 100 << 20}}},
       "cannot extract member zeros.bin into {}: it holds 104857600 bytes"},
      {"past.tar", "pax.tar", past, "data of member past.bin runs past its stated length of 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path archive = dir_.path() / c.file;
    make_archive(archive, c.format, c.members);
    const fs::path out = disk.path() / "out";
    fs::remove_all(out);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = korvel({"extract", archive.string(), out.string()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string error = c.error;
    if (const auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, out.string());
    const std::string expected = "result: failure \u2014 " + archive.string() + ": I/O error: " + error;
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_LT(disk.used_bytes(), 1u << 20);
    EXPECT_LT(took, std::chrono::seconds(30));
  }
}

// GNU tar's archive of the named files of `dir`, with their holes, in the
// format its arguments give.
void make_sparse_tar(const fs::path& archive, const std::vector<std::string>& format, const fs::path& dir,
                     const std::vector<std::string>& names) {
  std::vector<std::string> args = format;
  args.insert(args.end(), {"--sparse", "-cf", archive.string(), "-C", dir.string()});
  args.insert(args.end(), names.begin(), names.end());
  SystemProcessRunner runner;
  auto made = runner.run_process({"tar", args, {}, {}});
  ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->stderr_text : made.error().text());
}

// A file of `length` bytes, holes but for the given runs of data.
void write_holey_file(const fs::path& p, std::uint64_t length,
                      const std::vector<std::pair<std::uint64_t, std::string>>& runs) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, data] : runs) {
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
  }
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  ::close(fd);
}

// The header block's checksum made again after a change to the block.
void redo_tar_checksum(std::string& tar, std::size_t header) {
  tar.replace(header + 148, 8, 8, ' ');
  unsigned sum = 0;
  for (std::size_t i = header; i < header + 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  tar.replace(header + 148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
}

// The one place `from` stands, replaced by `to`.
void replace_once(std::string& tar, std::string_view from, std::string_view to) {
  const auto at = tar.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(tar.find(from, at + 1), std::string::npos) << from;
  tar.replace(at, from.size(), to);
}

// Cuts of sp.bin's sparse member: the map stays, the archive holds less data
// than it claims.
enum class Cut {
  None,
  // The header's size field says 8,192 and the archive ends after the first
  // block's data (with its end-of-archive blocks): the 4,096 bytes of the
  // second block are missing.
  Size,
  // The map's first block claims 9,192 bytes where 8,192 are stored: the
  // archive holds 12,288 of the 13,288 bytes the map claims.
  Map,
};

// Applies the cut to GNU tar's archive of sp.bin, whose data (8,192 bytes of
// 'A', then 4,096 of 'B') starts on the first block of 'A'.
void cut_sparse_member(std::string& tar, Cut cut, std::string_view map_text, std::string_view cut_text) {
  const std::size_t data = tar.find(std::string(512, 'A'));
  ASSERT_NE(data, std::string::npos);
  std::size_t header = data - 512;
  while (tar.compare(header + 257, 5, "ustar") != 0) header -= 512;
  if (cut == Cut::Size) {
    tar.replace(header + 124, 12, fmt::format("{:011o}", data + 8192 - (header + 512)) + '\0');
    redo_tar_checksum(tar, header);
    tar.resize(data + 8192);
    tar.append(1024, '\0');
  } else if (cut == Cut::Map) {
    replace_once(tar, map_text, cut_text);
    if (map_text.size() == 12) redo_tar_checksum(tar, header);  // GNU's own form: the map is in the header
  }
}

// A sparse member whose map claims more data than the archive holds, in GNU
// tar's own form and the three pax forms: the run fails as for any damaged
// member, names the member, and leaves no file behind (not a partial one,
// not a temporary one). The same archives uncut come out byte for byte.
TEST_F(ExtractE2E, ASparseMemberCutShortFailsAndLeavesNothing) {
  const fs::path source = dir_.path() / "src";
  fs::create_directories(source);
  write_holey_file(source / "sp.bin", 7000064, {{98304, std::string(8192, 'A')}, {6995968, std::string(4096, 'B')}});
  struct Form {
    std::vector<std::string> format;
    std::string map_text;  // the first block's length in the map, and the cut one
    std::string cut_text;
  };
  const std::vector<Form> forms = {
      {{"--format=gnu"}, std::string("00000020000\0", 12), std::string("00000021750\0", 12)},
      {{"--format=posix", "--sparse-version=0.0"}, "numbytes=8192", "numbytes=9192"},
      {{"--format=posix", "--sparse-version=0.1"}, "98304,8192,", "98304,9192,"},
      {{"--format=posix", "--sparse-version=1.0"}, "98304\n8192\n", "98304\n9192\n"},
  };
  const std::map<Cut, std::string> errors = {
      {Cut::Size, "member sp.bin is cut short: the archive holds 8192 of the 12288 data bytes it claims"},
      {Cut::Map, "member sp.bin is cut short: the archive holds 12288 of the 13288 data bytes it claims"},
  };
  const fs::path archive = dir_.path() / "sparse.tar";
  for (const Form& form : forms) {
    for (const Cut cut : {Cut::None, Cut::Size, Cut::Map}) {
      SCOPED_TRACE(form.format.back() + " cut " + std::to_string(static_cast<int>(cut)));
      make_sparse_tar(archive, form.format, source, {"sp.bin"});
      std::string tar = read_file(archive);
      cut_sparse_member(tar, cut, form.map_text, form.cut_text);
      write_file(archive, tar);
      const fs::path out = dir_.path() / "out";
      fs::remove_all(out);
      RunResult r = korvel({"extract", archive.string(), out.string()});
      if (cut == Cut::None) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(out / "sp.bin") == read_file(source / "sp.bin"));
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const std::string expected = "result: failure \u2014 " + archive.string() + ": I/O error: " + errors.at(cut);
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), expected);
      EXPECT_TRUE(fs::is_empty(out)) << dir_names(out).size();
    }
  }
  // GNU tar stops at the cut of its own form too.
  make_sparse_tar(archive, forms[0].format, source, {"sp.bin"});
  std::string tar = read_file(archive);
  cut_sparse_member(tar, Cut::Size, "", "");
  write_file(archive, tar);
  fs::create_directories(dir_.path() / "by-tar");
  SystemProcessRunner runner;
  auto by_tar = runner.run_process({"tar", {"-xf", archive.string()}, {}, (dir_.path() / "by-tar").string()});
  ASSERT_TRUE(by_tar.ok());
  EXPECT_EQ(by_tar->exit_code, 2);
  EXPECT_NE(by_tar->stderr_text.find("Unexpected EOF in archive"), std::string::npos) << by_tar->stderr_text;
}

// The room an archive needs is what its members claim together: three sparse
// members of 30 MiB with one byte of data each (a copy of them writes 90 MiB)
// are refused on a 64 MiB file system before anything is written, naming the
// member with which the room runs out; two of them fit and are extracted.
TEST_F(ExtractE2E, TheRoomAnArchiveNeedsIsCountedOverAllItsMembers) {
  const SmallTmpfs disk(dir_.path() / "disk", 64 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path source = dir_.path() / "src";
  fs::create_directories(source);
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_holey_file(source / name, 30 << 20, {{0, "x"}});
  const fs::path out = disk.path() / "out";
  const fs::path three = dir_.path() / "three.tar";
  make_sparse_tar(three, {"--format=gnu"}, source, {"a.bin", "b.bin", "c.bin"});
  RunResult r = korvel({"extract", three.string(), out.string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string expected = "result: failure \u2014 " + three.string() + ": I/O error: cannot extract member c.bin into " +
                               out.string() + ": with the members before it, the archive holds 94371840 bytes, and only ";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_LT(disk.used_bytes(), 1u << 20);
  const fs::path two = dir_.path() / "two.tar";
  make_sparse_tar(two, {"--format=gnu"}, source, {"a.bin", "b.bin"});
  r = korvel({"extract", two.string(), out.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dir_names(out), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// A 7z archive of about 90 KB holding 400 MB of zeros, extracted onto a
// 64 MiB file system: refused with the room text of the other archive kinds
// before 7-Zip writes anything.
TEST_F(ExtractE2E, A7zBombIsRefusedBefore7ZipWrites) {
  if (!find_in_path("7zz", "/usr/bin:/bin")) GTEST_SKIP() << "no 7zz";
  const SmallTmpfs disk(dir_.path() / "disk", 64 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path source = dir_.path() / "src";
  fs::create_directories(source);
  write_holey_file(source / "zeros.bin", 400'000'000, {});
  const fs::path archive = dir_.path() / "bomb.7z";
  SystemProcessRunner runner;
  auto made = runner.run_process({"7zz", {"a", "-bd", "-mx1", archive.string(), "zeros.bin"}, {}, source.string()});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  ASSERT_LT(fs::file_size(archive), 1u << 20);
  const fs::path out = disk.path() / "out";
  RunResult r = korvel({"extract", archive.string(), out.string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string expected = "result: failure \u2014 " + archive.string() +
                               ": I/O error: cannot extract member zeros.bin into " + out.string() +
                               ": it holds 400000000 bytes, and only ";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_LT(disk.used_bytes(), 1u << 20);
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == pid) {
      children.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
  }
  return children;
}

// The names in `dir` of korvel's private extraction directories.
std::vector<std::string> private_dirs(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : dir_names(dir)) {
    if (name.starts_with(".krv-extract-")) found.push_back(name);
  }
  return found;
}

// Kills `korvel extract archive out` (and then 7-Zip, which would otherwise
// go on) once 7-Zip is writing into the private directory; the private
// directory's name, or "" when the run ended before it was seen writing.
std::string kill_while_7zip_writes(const fs::path& archive, const fs::path& out) {
  KorvelEnv env;
  fs::create_directories(out);
  const pid_t pid = env.start({"extract", archive.string(), out.string()});
  if (pid <= 0) return "";
  std::vector<pid_t> tools;
  const bool writing = poll_until(
      [&] {
        for (const std::string& name : private_dirs(out)) {
          std::error_code ec;
          if (fs::file_size(out / name / "big.bin.krv.part", ec) > 0 && !ec) {
            tools = children_of(pid);
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60));
  ::kill(pid, SIGKILL);
  for (const pid_t tool : tools) ::kill(tool, SIGKILL);
  env.finish(pid);
  // Gone, or a zombie its new parent has still to reap.
  poll_until([&] {
    return std::all_of(tools.begin(), tools.end(), [](pid_t tool) {
      const std::string stat = read_file(fs::path("/proc") / std::to_string(tool) / "stat");
      const std::size_t close = stat.rfind(')');
      return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
    });
  });
  const std::vector<std::string> left = private_dirs(out);
  return writing && left.size() == 1 ? left.front() : "";
}

// A `korvel extract` of a 7z holding a member of korvel's own forms, killed
// while 7-Zip writes into its private directory, leaves that directory
// behind: `clean` removes it and names it, and so does the next extraction
// into that destination.
TEST_F(ExtractE2E, AKilled7zRunsPrivateDirectoryGoesWithTheNextCleanOrExtraction) {
  if (!find_in_path("7zz", "/usr/bin:/bin")) GTEST_SKIP() << "no 7zz";
  const fs::path source = dir_.path() / "src";
  fs::create_directories(source);
  write_holey_file(source / "big.bin.krv.part", 256 << 20, {});
  const fs::path archive = dir_.path() / "big.7z";
  SystemProcessRunner runner;
  auto made = runner.run_process({"7zz", {"a", "-bd", "-mx1", archive.string(), "big.bin.krv.part"}, {}, source.string()});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  const fs::path small = dir_.path() / "small.zip";
  make_archive(small, "zip", {{{"name", "a.txt"}, {"data", "A"}}});
  for (const std::string then : {"clean", "extract"}) {
    SCOPED_TRACE(then);
    const fs::path out = dir_.path() / ("out-" + then);
    // A busy machine may let a run finish before it is caught writing: three tries.
    std::string left;
    for (int attempt = 0; attempt < 3 && left.empty(); ++attempt) {
      fs::remove_all(out);
      left = kill_while_7zip_writes(archive, out);
    }
    ASSERT_FALSE(left.empty()) << "no run was killed while 7-Zip wrote";
    if (then == "clean") {
      RunResult r = korvel({"--json", "clean", out.string()});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(json::parse(r.out)["removed"], json::array({left})) << r.out;
    } else {
      RunResult r = korvel({"extract", small.string(), out.string()});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(read_file(out / "a.txt"), "A");
    }
    EXPECT_EQ(private_dirs(out), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korvel::test
