// korvel's own file forms, through the korvel binary against a loopback nginx:
// a name from outside never takes the form of a part file, a state file or a
// temporary of korvel's; a part and state file pair is continued only when
// korvel wrote it for that part file, so a planted pair never substitutes its
// bytes for the server's; clean removes no file that merely has such a name,
// nor does a download remove a file named like its temporary; and concurrent
// runs given one server name each get a name of their own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <map>
#include <set>

#include "download_harness.h"
#include "postproc/archive_fixture.h"
#include "support/nginx_server.h"

namespace korvel::test::own_forms {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kSize = 256 * 1024 + 17;
constexpr std::uint64_t kSlowSize = 2 * 1024 * 1024 + 5;
// B's file dates from 2020-01-01 00:00:00 UTC.
constexpr time_t kBTime = 1577836800;
const std::string kBLastModified = "Wed, 01 Jan 2020 00:00:00 GMT";
const std::string kSmall = "the server's file\n";

// Content-Disposition names of korvel's forms, as sent, and the name saved.
struct Form {
  std::string sent;
  std::string saved;
};
const Form kForms[] = {
    {"a.iso.krv.part", "a.iso_krv.part"},
    {"a.iso.krv.json", "a.iso_krv.json"},
    {"c.iso.krv.json.tmp-99998-abcdefabcdef", "c.iso.krv.json_tmp-99998-abcdefabcdef"},
    {"report.pdf.KRV.PART", "report.pdf_KRV.PART"},
    {".krv_raw_x.webm", "_krv_raw_x.webm"},
    {"m.iso.krv-1a2b-abc123", "m.iso_krv-1a2b-abc123"},
    {"conf.json.tmp-4194305-x", "conf.json_tmp-4194305-x"},
};

std::string locations() {
  std::string c =
      "location = /A/part { add_header Content-Disposition 'attachment; filename=\"a.iso.krv.part\"'; "
      "try_files /a-bytes.bin =404; }\n"
      "location = /A/state { add_header Content-Disposition 'attachment; filename=\"a.iso.krv.json\"'; "
      "try_files /a-state.json =404; }\n"
      "location = /empty-name { add_header Content-Disposition 'attachment; filename=\"\"'; "
      "try_files /small.bin =404; }\n"
      "location ^~ /same/ { limit_rate 512k; add_header Content-Disposition "
      "'attachment; filename=\"named-by-server.bin\"'; try_files /a-bytes.bin =404; }\n"
      "location ^~ /slow/ { limit_rate 128k; try_files /slow.bin =404; }\n"
      "location ^~ /named/ { add_header Content-Disposition 'attachment; filename=\"named.bin\"'; "
      "try_files /a-bytes.bin =404; }\n";
  for (std::size_t i = 0; i < std::size(kForms); ++i) {
    c += "location = /form/" + std::to_string(i) + " { add_header Content-Disposition 'attachment; filename=\"" +
         kForms[i].sent + "\"'; try_files /small.bin =404; }\n";
  }
  return c;
}

class OwnFormsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<NginxServer>(locations());
    ASSERT_TRUE(nginx_->started());
    write_pattern_file(nginx_->root() / "a-bytes.bin", kSize, 1);
    fs::create_directories(nginx_->root() / "B");
    write_pattern_file(b_file(), kSize, 2);
    const utimbuf times{kBTime, kBTime};
    ASSERT_EQ(::utime(b_file().c_str(), &times), 0);
    write_file(nginx_->root() / "small.bin", kSmall);
    write_pattern_file(nginx_->root() / "slow.bin", kSlowSize, 3);
    fs::create_directories(out());
  }

  fs::path out() const { return env_.home().parent_path() / "out"; }
  fs::path b_file() const { return nginx_->root() / "B" / "a.iso"; }

  // A resume state claiming every byte of B's a.iso, naming its URL, size and
  // Last-Modified, with `extra` members after the segments.
  std::string state_claiming_b(const std::string& extra = "") const {
    const std::string url = nginx_->url("B/a.iso");
    const std::string size = std::to_string(kSize);
    return "{\"version\": 1, \"url\": \"" + url + "\", \"final_url\": \"" + url + "\", \"dest\": \"" +
           (out() / "a.iso").string() + "\", \"size\": " + size +
           ", \"validators\": {\"etag\": null, \"etag_host\": null, \"last_modified\": \"" + kBLastModified +
           "\"}, \"segments\": [{\"start\": 0, \"cursor\": " + size + ", \"end\": " + size + "}]" + extra + "}";
  }

  // Downloads B's a.iso by its URL: a success with B's bytes, fetched whole.
  void expect_fresh_download_of_b() {
    const std::size_t before = nginx_->log().size();
    const KorvelRun b = env_.run({"--json", "--output", out().string(), nginx_->url("B/a.iso")});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_EQ(last_event(b, "result")["success"], true) << b.out;
    EXPECT_EQ(read_file(out() / "a.iso"), read_file(b_file()));
    std::uint64_t sent = 0;
    const auto log = nginx_->log();
    for (std::size_t i = before; i < log.size(); ++i) sent += static_cast<std::uint64_t>(log[i].bytes_sent);
    EXPECT_GE(sent, kSize) << "B's bytes were not all fetched";
  }

  std::unique_ptr<NginxServer> nginx_;
  KorvelEnv env_;
};

// A server's name of any of korvel's forms (its part and state files, a
// state file's temporary, a raw or fresh-link temporary, in any letter case)
// is saved with the dot that opens the form made "_"; an empty name falls
// back to the URL's.
TEST_F(OwnFormsE2E, AServerNameNeverTakesKorvelsForms) {
  for (std::size_t i = 0; i < std::size(kForms); ++i) {
    SCOPED_TRACE(kForms[i].sent);
    const KorvelRun run = env_.run({"--json", "--output", out().string(), nginx_->url("form/" + std::to_string(i))});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(last_event(run, "result")["file_path"], (out() / kForms[i].saved).string()) << run.out;
    EXPECT_EQ(read_file(out() / kForms[i].saved), kSmall);
  }
  const KorvelRun empty = env_.run({"--json", "--output", out().string(), nginx_->url("empty-name")});
  ASSERT_EQ(empty.status, 0) << empty.out << empty.err;
  EXPECT_EQ(last_event(empty, "result")["file_path"], (out() / "empty-name").string()) << empty.out;
  EXPECT_EQ(read_file(out() / "empty-name"), kSmall);
  EXPECT_EQ(dir_names(out()).size(), std::size(kForms) + 1);
}

// Server A has the user download A's bytes named a.iso.krv.part and a state
// claiming every byte of B's a.iso named a.iso.krv.json; a later download of
// B's URL fetches B's file whole and never moves A's bytes into place.
TEST_F(OwnFormsE2E, AServersFilesNeverSubstituteALaterDownload) {
  write_file(nginx_->root() / "a-state.json", state_claiming_b());
  for (const char* path : {"A/part", "A/state"}) {
    const KorvelRun run = env_.run({"--json", "--output", out().string(), nginx_->url(path)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  expect_fresh_download_of_b();
  EXPECT_EQ(read_file(out() / "a.iso_krv.part"), read_file(nginx_->root() / "a-bytes.bin"));
}

// The same pair from an archive: extracted into the download directory, its
// members are written under changed names, and a later download of B's URL
// fetches B's file whole; the members stay as extracted.
TEST_F(OwnFormsE2E, AnArchivesMembersNeverSubstituteALaterDownload) {
  const fs::path archive = env_.home().parent_path() / "planted.tar";
  make_archive(archive, "tar",
               {{{"name", "a.iso.krv.part"}, {"data", std::string(64 * 1024, 'A')}},
                {{"name", "a.iso.krv.json"}, {"data", state_claiming_b()}},
                {{"name", "a.iso.krv.json.krv-1f-abcdef"}, {"data", "x"}}});
  const KorvelRun extracted = env_.run({"extract", archive.string(), out().string()});
  ASSERT_EQ(extracted.status, 0) << extracted.out << extracted.err;
  const Strings members = {"a.iso.krv.json_krv-1f-abcdef", "a.iso_krv.json", "a.iso_krv.part"};
  EXPECT_EQ(dir_names(out()), members);
  expect_fresh_download_of_b();
  Strings after = members;
  after.insert(after.begin(), "a.iso");
  EXPECT_EQ(dir_names(out()), after);
}

// The same pair put in the directory by other means (an older version's
// state, one naming another file's device and inode, here the directory's)
// is not continued: the download starts afresh and ends with B's bytes.
TEST_F(OwnFormsE2E, APlantedPairIsNeverContinued) {
  struct stat dir {};
  ASSERT_EQ(::stat(out().c_str(), &dir), 0);
  const std::string guessed = ", \"part_file\": {\"device\": " + std::to_string(dir.st_dev) +
                              ", \"inode\": " + std::to_string(dir.st_ino) + "}";
  for (const std::string& extra : {std::string(), guessed}) {
    SCOPED_TRACE(extra.empty() ? "no part file named" : "another file named");
    fs::remove(out() / "a.iso");
    fs::copy_file(nginx_->root() / "a-bytes.bin", out() / "a.iso.krv.part", fs::copy_options::overwrite_existing);
    write_file(out() / "a.iso.krv.json", state_claiming_b(extra));
    expect_fresh_download_of_b();
    EXPECT_EQ(dir_names(out()), Strings{"a.iso"});
  }
}

// clean keeps a stopped download's part and state files, which korvel wrote
// for each other, and removes a part file without a state; a download of
// c.iso leaves a file named like its state file's temporary alone.
TEST_F(OwnFormsE2E, NoFileIsRemovedForItsNameAlone) {
  const std::string report = "a finished report\n";
  write_file(out() / "report.pdf.krv.part", report);
  const std::string temp_like = "c.iso.krv.json.tmp-4194305-abcdefabcdef";
  write_file(out() / temp_like, report);

  // A download stopped once its state shows progress.
  const fs::path state = out() / "big.iso.krv.json";
  const pid_t pid = env_.start({"--json", "--quiet", "-c", "2", "--output", out().string(), nginx_->url("slow/big.iso")});
  ASSERT_GT(pid, 0);
  const bool progressed = poll_until([&] {
    if (!fs::exists(state)) return false;
    const auto j = nlohmann::json::parse(read_file(state), nullptr, false);
    return j.is_object() && j.contains("segments") && !j["segments"].empty() && j["segments"][0].value("cursor", 0ull) > 0;
  });
  ::kill(pid, SIGKILL);
  const KorvelRun first = env_.finish(pid);
  ASSERT_TRUE(progressed) << first.out << first.err;

  const KorvelRun clean = env_.run({"--json", "clean", out().string()});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  Strings removed = last_event(clean, "clean")["removed"];
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (Strings{"report.pdf.krv.part"})) << clean.out;
  EXPECT_TRUE(fs::exists(out() / "big.iso.krv.part"));
  EXPECT_TRUE(fs::exists(state));

  write_file(nginx_->root() / "c.iso", kSmall);
  const KorvelRun c = env_.run({"--json", "--output", out().string(), nginx_->url("c.iso")});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(read_file(out() / "c.iso"), kSmall);
  EXPECT_EQ(read_file(out() / temp_like), report);
  EXPECT_EQ(dir_names(out()), (Strings{"big.iso.krv.json", "big.iso.krv.part", "c.iso", temp_like}));
}

// A file beside the state file named like a killed run's state replacement
// ("{state}.krv-{its own inode}-abcdef", as an archive's member can be named)
// goes with the next download of that file only when it holds a state korvel
// sealed for that download; any other content stays, whatever inode its name
// states, and so does a state of that URL without korvel's seal.
TEST_F(OwnFormsE2E, ALeftoverStateReplacementGoesOnlyByItsContent) {
  const fs::path state = out() / "big.iso.krv.json";
  const pid_t pid = env_.start({"--json", "--quiet", "-c", "2", "--output", out().string(), nginx_->url("slow/big.iso")});
  ASSERT_GT(pid, 0);
  const bool started = poll_until([&] { return fs::exists(state) && fs::file_size(state) > 0; });
  ::kill(pid, SIGKILL);
  const KorvelRun first = env_.finish(pid);
  ASSERT_TRUE(started) << first.out << first.err;
  const std::string sealed = read_file(state);
  const std::string own_left = "big.iso.krv.json.krv-1-abcdef";  // its name states another inode
  write_file(out() / own_left, sealed);

  // Renamed to state their own inode, as a replacement's name does.
  const auto named_by_inode = [&](const std::string& made, const std::string& content) {
    write_file(out() / made, content);
    struct stat st {};
    EXPECT_EQ(::lstat((out() / made).c_str(), &st), 0);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(st.st_ino));
    const std::string name = "big.iso.krv.json.krv-" + std::string(hex) + "-abcdef";
    fs::rename(out() / made, out() / name);
    return name;
  };
  std::map<std::string, std::string> members;
  for (int i = 0; i < 20; ++i) {
    const std::string content = "member " + std::to_string(i) + "\n";
    members[named_by_inode("m" + std::to_string(i), content)] = content;
  }
  auto unsealed = nlohmann::json::parse(sealed);
  unsealed.erase("seal");
  members[named_by_inode("u", unsealed.dump(2))] = unsealed.dump(2);

  const KorvelRun again = env_.run({"--json", "--quiet", "--output", out().string(), nginx_->url("slow/big.iso")});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(read_file(out() / "big.iso"), read_file(nginx_->root() / "slow.bin"));
  EXPECT_FALSE(fs::exists(out() / own_left));
  for (const auto& [name, content] : members) EXPECT_EQ(read_file(out() / name), content) << name;
}

// An earlier version's pair for a name the server chose (its state names the
// URL and its part file's device and inode, and carries no seal) is not left
// for good beside a numbered copy: while its part file is the one it names,
// the next run of that URL continues it in place; a part file that is another
// (copied, replaced) starts afresh under the same name, said in one line.
// Either way nothing else is left behind.
TEST_F(OwnFormsE2E, AnEarlierVersionsPairForAServerNameEndsInPlace) {
  const std::string url = nginx_->url("named/get");
  const fs::path dest = out() / "named.bin";
  const std::string server = read_file(nginx_->root() / "a-bytes.bin");
  for (const bool same_file : {true, false}) {
    SCOPED_TRACE(same_file ? "the part file it names" : "another part file");
    // The bytes the earlier version fetched, then nothing.
    write_file(out() / "named.bin.krv.part", server.substr(0, 4096) + std::string(kSize - 4096, '\0'));
    struct stat part {};
    ASSERT_EQ(::stat((out() / "named.bin.krv.part").c_str(), &part), 0);
    const std::string size = std::to_string(kSize);
    const std::string inode = std::to_string(part.st_ino + (same_file ? 0 : 1));
    write_file(out() / "named.bin.krv.json",
               "{\"version\": 1, \"url\": \"" + url + "\", \"final_url\": \"" + url + "\", \"dest\": \"" +
                   dest.string() + "\", \"size\": " + size + ", \"segments\": [{\"start\": 0, \"cursor\": 4096, "
                   "\"end\": " + size + "}], \"part_file\": {\"device\": " + std::to_string(part.st_dev) +
                   ", \"inode\": " + inode + "}}");
    const KorvelRun run = env_.run({"--json", "--output", out().string(), url});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(last_event(run, "result")["file_path"], dest.string()) << run.out;
    EXPECT_EQ(read_file(dest), server);
    if (same_file) {
      EXPECT_EQ(run.out.find("resume_state_not_continued"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(last_event(run, "resilience_event")["reason"],
                (out() / "named.bin.krv.json").string() +
                    " was written by an earlier version of korvel: starting afresh")
          << run.out;
    }
    EXPECT_EQ(dir_names(out()), Strings{"named.bin"});
    fs::remove(dest);
  }
}

// 16 runs at once of different URLs whose server names every file
// named-by-server.bin, in batches: every run succeeds, each under a name of
// its own, with the server's bytes.
TEST_F(OwnFormsE2E, ConcurrentRunsGivenOneServerNameEachGetTheirOwn) {
  constexpr int kRuns = 16;
  constexpr int kBatches = 3;
  const std::string bytes = read_file(nginx_->root() / "a-bytes.bin");
  std::set<std::string> names;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kRuns; ++i) {
      const std::string tag = std::to_string(batch) + "-" + std::to_string(i);
      pids.push_back(env_.start({"--json", "--quiet", "-c", "2", "--output", out().string(), nginx_->url("same/" + tag)},
                                tag));
    }
    for (int i = 0; i < kRuns; ++i) {
      const std::string tag = std::to_string(batch) + "-" + std::to_string(i);
      ASSERT_GT(pids[i], 0);
      const KorvelRun run = env_.finish(pids[i], tag);
      EXPECT_EQ(run.status, 0) << tag << "\n" << run.out << run.err;
      const auto result = last_event(run, "result");
      EXPECT_EQ(result["success"], true) << tag << "\n" << run.out;
      if (result.is_object() && result["file_path"].is_string()) names.insert(result["file_path"].get<std::string>());
    }
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRuns * kBatches));
  EXPECT_EQ(dir_names(out()).size(), static_cast<std::size_t>(kRuns * kBatches));
  for (const std::string& name : dir_names(out())) {
    EXPECT_EQ(read_file(out() / name), bytes) << name;
  }
}

}  // namespace
}  // namespace korvel::test::own_forms
