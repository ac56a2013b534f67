// The names korvel saves under, through the korvel binary against a loopback
// nginx: a name the server chose never makes a hidden file however its dots
// are spelled apart, every name (with its part, state and temporary files)
// fits the file system, a server's name never takes a stopped download's
// files, and a typed URL's name is the user's whatever characters it holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "download_harness.h"
#include "support/nginx_server.h"

namespace korvel::test::saved_names {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kBigSize = 3 * 1024 * 1024 + 5;
const std::string kSmall = "the server's file\n";

// Content-Disposition names, as the server sends them, with the name saved.
struct Spelling {
  std::string location;
  std::string disposition;  // the filename* value after UTF-8''
  std::string saved;
};

const Spelling kDotfiles[] = {
    {"nbsp", ".%C2%A0.bash_profile", "bash_profile"},
    {"ideographic-space", ".%E3%80%80.curlrc", "curlrc"},
    {"en-quad", ".%E2%80%80.netrc", "netrc"},
    {"tab", "..%09.bashrc", "bashrc"},
    {"many-blanks", ".%C2%85.%E2%80%A8.%E2%80%AF.%E2%81%9F.%20.profile", "profile"},
    {"dot-leader", ".%E2%80%A4.bashrc", "\u2024.bashrc"},
    {"combining-mark", ".%CC%81.bashrc", "\u0301.bashrc"},
};

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 84 CJK characters and ".pdf": 256 bytes, one more than a name may have.
const std::string kLongServerName = repeated("%E6%96%87", 84) + ".pdf";

std::string locations() {
  std::string c =
      "location ^~ /slow/ { limit_rate 128k; try_files /big.bin =404; }\n"
      "location ^~ /typed/ { try_files /small.bin =404; }\n"
      "location = /named-x { add_header Content-Disposition 'attachment; filename=\"x.iso\"'; "
      "try_files /small.bin =404; }\n"
      "location = /long-named { add_header Content-Disposition \"attachment; filename*=UTF-8''" +
      kLongServerName + "\"; try_files /small.bin =404; }\n";
  for (const Spelling& s : kDotfiles) {
    c += "location = /dot/" + s.location + " { add_header Content-Disposition \"attachment; filename*=UTF-8''" +
         s.disposition + "\"; try_files /small.bin =404; }\n";
  }
  return c;
}

// The bytes a state file claims as done.
std::uint64_t saved_bytes(const fs::path& state) {
  const auto j = nlohmann::json::parse(read_file(state), nullptr, false);
  std::uint64_t n = 0;
  if (!j.is_object() || !j.contains("segments")) return 0;
  for (const auto& s : j["segments"]) n += s.value("cursor", 0ull) - s.value("start", 0ull);
  return n;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class NamesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<NginxServer>(locations());
    ASSERT_TRUE(nginx_->started());
    write_pattern_file(nginx_->root() / "big.bin", kBigSize, 3);
    write_file(nginx_->root() / "small.bin", kSmall);
    fs::create_directories(out());
  }

  fs::path out() const { return env_.home().parent_path() / "out"; }

  std::unique_ptr<NginxServer> nginx_;
  KorvelEnv env_;
};

// However the server spells the dots of a hidden file's name apart (blanks of
// every kind, a tab, a dot-like letter, a combining mark), nothing saved
// starts with a dot.
TEST_F(NamesE2E, NoSpellingOfAHiddenNameMakesAHiddenFile) {
  for (const Spelling& s : kDotfiles) {
    SCOPED_TRACE(s.disposition);
    const KorvelRun run = env_.run({"--json", "--output", out().string(), nginx_->url("dot/" + s.location)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(last_event(run, "result")["file_path"], (out() / s.saved).string()) << run.out;
    EXPECT_EQ(read_file(out() / s.saved), kSmall);
  }
  for (const std::string& name : dir_names(out())) EXPECT_FALSE(name.starts_with('.')) << name;
  EXPECT_EQ(dir_names(out()).size(), std::size(kDotfiles));
}

// A name longer than the file system allows is cut between characters to
// 210 bytes, its extension kept, and the result line names the file written:
// a server's 84 CJK characters and ".pdf" (256 bytes), a typed URL's 296
// letters and ".bin".
TEST_F(NamesE2E, LongNamesAreCutKeepingTheirExtension) {
  const std::string typed = std::string(296, 'x') + ".bin";
  const struct {
    std::string path, saved;
  } cases[] = {
      {"long-named", repeated("\u6587", 68) + ".pdf"},
      {"typed/" + typed, std::string(206, 'x') + ".bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    const KorvelRun run = env_.run({"--quiet", "--output", out().string(), nginx_->url(c.path)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(out() / c.saved), kSmall);
    EXPECT_NE(run.out.find(" \u2014 saved as " + (out() / c.saved).string() + "\n"), std::string::npos) << run.out;
  }
  EXPECT_EQ(dir_names(out()).size(), 2u);
}

// A typed name of 80 CJK characters and ".pdf" (244 bytes) fits, but its
// state file's temporary would not: cut to fit, the download keeps a state
// file while it runs, and a killed run is continued by the next.
TEST_F(NamesE2E, ALongNameKeepsItsStateFileAndResumes) {
  const std::string saved = repeated("\u6587", 68) + ".pdf";
  const fs::path state = out() / (saved + ".krv.json");
  const Strings args = {"--json", "--quiet", "-c", "4", "--output", out().string(),
                        nginx_->url("slow/" + repeated("\u6587", 80) + ".pdf")};
  const pid_t pid = env_.start(args);
  ASSERT_GT(pid, 0);
  const bool progressed = poll_until([&] { return fs::exists(state) && saved_bytes(state) > 0; });
  ::kill(pid, SIGKILL);
  const KorvelRun first = env_.finish(pid);
  ASSERT_TRUE(progressed) << "no state file with progress appeared\n" << first.out << first.err;
  const std::uint64_t done = saved_bytes(state);

  const double second_start = now_seconds();
  const KorvelRun second = env_.run(args);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(read_file(out() / saved), read_file(nginx_->root() / "big.bin"));
  EXPECT_EQ(dir_names(out()), Strings{saved});
  long long sent = 0;
  for (const NginxLogEntry& e : nginx_->log()) {
    if (e.method == "GET" && e.end_time - e.request_time >= second_start - 0.025) sent += e.bytes_sent;
  }
  EXPECT_LT(static_cast<std::uint64_t>(sent), kBigSize - done / 2) << "the second run fetched the saved bytes again";
}

// Download A of /slow/x.iso is stopped, leaving x.iso.krv.part and
// x.iso.krv.json; download B of another URL, whose server names its file
// x.iso, goes to "x (1).iso" and leaves A's files byte for byte. A then
// resumes from its saved bytes.
TEST_F(NamesE2E, AServerNameNeverTakesAStoppedDownloadsFiles) {
  const fs::path part = out() / "x.iso.krv.part";
  const fs::path state = out() / "x.iso.krv.json";
  const Strings a_args = {"--json", "--quiet", "-c", "4", "--output", out().string(), nginx_->url("slow/x.iso")};
  const pid_t pid = env_.start(a_args);
  ASSERT_GT(pid, 0);
  const bool progressed = poll_until([&] { return fs::exists(state) && saved_bytes(state) >= 256 * 1024; });
  ::kill(pid, SIGKILL);
  const KorvelRun first = env_.finish(pid);
  ASSERT_TRUE(progressed) << first.out << first.err;
  const std::string a_part = read_file(part);
  const std::string a_state = read_file(state);
  const std::uint64_t done = saved_bytes(state);

  const KorvelRun b = env_.run({"--json", "--output", out().string(), nginx_->url("named-x")});
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_EQ(last_event(b, "result")["file_path"], (out() / "x (1).iso").string()) << b.out;
  EXPECT_EQ(read_file(out() / "x (1).iso"), kSmall);
  EXPECT_EQ(read_file(part), a_part);
  EXPECT_EQ(read_file(state), a_state);

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double resume_start = now_seconds();
  const KorvelRun a = env_.run(a_args);
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(read_file(out() / "x.iso"), read_file(nginx_->root() / "big.bin"));
  EXPECT_EQ(dir_names(out()), (Strings{"x (1).iso", "x.iso"}));
  long long sent = 0;
  for (const NginxLogEntry& e : nginx_->log()) {
    if (e.method == "GET" && e.end_time - e.request_time >= resume_start - 0.025) sent += e.bytes_sent;
  }
  EXPECT_LT(static_cast<std::uint64_t>(sent), kBigSize - done / 2) << "A started again from zero";
}

// A server's name taken by a file of the user's is numbered free, and the
// progress line names the file written, "x (1).iso", never the user's x.iso.
TEST_F(NamesE2E, TheProgressLineNamesTheNumberedFile) {
  write_file(out() / "x.iso", "the user's file\n");
  const KorvelRun run = env_.run({"--output", out().string(), nginx_->url("named-x")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(out() / "x (1).iso"), kSmall);
  EXPECT_EQ(read_file(out() / "x.iso"), "the user's file\n");
  EXPECT_NE(run.out.find("  x (1).iso ["), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("  x.iso ["), std::string::npos) << run.out;
}

// A typed URL whose last segment holds a space or a letter beyond ASCII is
// the user's name: a second run replaces the file, adds no numbered copy and
// says nothing of another name.
TEST_F(NamesE2E, ATypedNameIsReplacedWhateverItsCharacters) {
  fs::create_directories(nginx_->root() / "f");
  for (const std::string name : {"my file2", "caf\u00e9 n\u00b02"}) {
    SCOPED_TRACE(name);
    fs::remove_all(out());
    fs::create_directories(out());
    write_file(nginx_->root() / "f" / name, "the server's " + name + "\n");
    const Strings args = {"--quiet", "--output", out().string(), nginx_->url("f/" + name)};
    const KorvelRun first = env_.run(args);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const Strings saved = dir_names(out());
    ASSERT_EQ(saved.size(), 1u);
    write_file(out() / saved[0], "the user's edit\n");
    const KorvelRun second = env_.run(args);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(dir_names(out()), saved);
    EXPECT_EQ(read_file(out() / saved[0]), "the server's " + name + "\n");
    EXPECT_EQ(second.out.find("saved as"), std::string::npos) << second.out;
  }
}

// A typed name of one of korvel's own forms is saved with the dot that opens
// the form made "_", and the result line says where; a name that only looks
// like one (a dated backup) is saved as typed, and nothing is said.
TEST_F(NamesE2E, ATypedNameOfKorvelsFormsIsChangedAndSaid) {
  const struct {
    std::string typed, saved;
    bool said;
  } cases[] = {
      {"x.krv.part", "x_krv.part", true},
      {"notes.krv.json", "notes_krv.json", true},
      {"backup.tmp-2024.tar", "backup.tmp-2024.tar", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const KorvelRun run = env_.run({"--quiet", "--output", out().string(), nginx_->url("typed/" + c.typed)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(out() / c.saved), kSmall);
    const std::string said = " \u2014 saved as " + (out() / c.saved).string() + "\n";
    EXPECT_EQ(run.out.find(said) != std::string::npos, c.said) << run.out;
    if (!c.said) {
      EXPECT_EQ(run.out.find("saved as"), std::string::npos) << run.out;
    }
  }
  EXPECT_EQ(dir_names(out()), (Strings{"backup.tmp-2024.tar", "notes_krv.json", "x_krv.part"}));
}

}  // namespace
}  // namespace korvel::test::saved_names
