// Resume through the binary: a download killed with SIGKILL midway continues
// from its saved state on the next run, and one stopped by a signal saves
// what arrived and ends as a stopped program does. The second run's ranged requests must
// stay out of the byte ranges the state file says are already on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "download_harness.h"
#include "platform/child_process.h"
#include "support/nginx_server.h"
#include "support/small_tmpfs.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// "bytes=a-b" or "bytes=a-" (open end read as the file's last byte).
std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = header.substr(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  ByteRange r;
  r.first = std::stoull(spec.substr(0, dash));
  r.last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
  return r;
}

// [start, cursor) of every saved segment with bytes on disk.
std::vector<ByteRange> saved_ranges(const fs::path& state_file) {
  std::vector<ByteRange> out;
  const auto j = nlohmann::json::parse(read_file(state_file), nullptr, false);
  if (!j.is_object() || !j.contains("segments")) return out;
  for (const auto& s : j["segments"]) {
    const std::uint64_t start = s.value("start", 0ull);
    const std::uint64_t cursor = s.value("cursor", 0ull);
    if (cursor > start) out.push_back({start, cursor - 1});
  }
  return out;
}

// How many bytes the ranges cover together, each byte once.
std::uint64_t covered_bytes(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::uint64_t n = 0;
  std::uint64_t next = 0;  // the first byte not yet counted
  for (const auto& r : ranges) {
    const std::uint64_t from = std::max(r.first, next);
    if (r.last + 1 > from) n += r.last + 1 - from;
    next = std::max(next, r.last + 1);
  }
  return n;
}

TEST(DownloadResumeE2E, KilledDownloadContinuesFromItsSavedState) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_rate 256k;");
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 6 * 1024 * 1024 + 333;
  write_pattern_file(nginx.root() / "big.bin", kSize, 7);
  KorvelEnv env;
  const fs::path out = env.home().parent_path() / "out";
  const fs::path dest = out / "big.bin";
  const fs::path state = dest.string() + ".krv.json";
  const std::vector<std::string> args = {"--json", "--quiet", "--connections", "4", "--output",
                                         out.string(), nginx.url("big.bin")};

  // First run: killed once a checkpoint shows some bytes on disk.
  const pid_t pid = env.start(args);
  ASSERT_GT(pid, 0);
  const bool progressed = poll_until([&] { return fs::exists(state) && covered_bytes(saved_ranges(state)) > 0; });
  ::kill(pid, SIGKILL);
  KorvelRun first = env.finish(pid);
  ASSERT_TRUE(progressed) << "no checkpoint with progress appeared\n" << first.out << first.err;
  ASSERT_EQ(first.status, 128 + SIGKILL) << "the first run ended before it was killed\n" << first.out;
  ASSERT_FALSE(fs::exists(dest));
  const std::vector<ByteRange> saved = saved_ranges(state);
  ASSERT_GT(covered_bytes(saved), 0u);
  ASSERT_LT(covered_bytes(saved), kSize);
  // nginx logs a request when it ends, and notices a killed client only at its
  // next write: lines of the first run can still arrive during the second. The
  // second run's requests are told apart by when they started.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double second_start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  // Second run: completes from the saved state.
  KorvelRun second = env.run(args);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(read_file(dest), read_file(nginx.root() / "big.bin"));
  EXPECT_EQ(dir_names(out), std::vector<std::string>{"big.bin"});

  // No request of the second run asks for a saved byte again, and what the
  // server sent it covers exactly the missing bytes. A request cut short when
  // its range is split may have had bytes in flight that another request also
  // fetches; those count once.
  const auto log = nginx.log();
  std::vector<ByteRange> sent;
  std::string seen;
  for (const NginxLogEntry& e : log) {
    if (e.end_time - e.request_time < second_start - 0.025) continue;  // the first run's
    if (e.method != "GET" || e.range == "-") continue;  // the road's HEAD
    seen += e.range + " sent " + std::to_string(e.bytes_sent) + "\n";
    const auto range = parse_range(e.range, kSize);
    ASSERT_TRUE(range.has_value()) << e.range;
    if (range->first == 0 && range->last == 0) continue;  // the engine's one-byte probe
    for (const ByteRange& s : saved) {
      const bool overlap = range->first <= s.last && s.first <= range->last;
      EXPECT_FALSE(overlap) << "requested " << e.range << " again; saved " << s.first << "-" << s.last;
    }
    if (e.bytes_sent > 0) {
      sent.push_back({range->first, range->first + static_cast<std::uint64_t>(e.bytes_sent) - 1});
    }
  }
  EXPECT_EQ(covered_bytes(sent), kSize - covered_bytes(saved)) << seen;
}

// What the server sent to the requests that started at or after `since`
// (Unix seconds), each byte once, and whether one of them asked for a byte
// the saved ranges hold. The engine's one-byte probe does not count.
struct Served {
  std::uint64_t bytes = 0;
  bool asked_saved = false;
  std::string seen;
};
Served served_since(const NginxServer& nginx, double since, std::uint64_t size, const std::vector<ByteRange>& saved) {
  Served out;
  std::vector<ByteRange> sent;
  for (const NginxLogEntry& e : nginx.log()) {
    if (e.end_time - e.request_time < since - 0.025) continue;
    if (e.method != "GET" || e.range == "-") continue;  // the road's HEAD
    out.seen += e.range + " sent " + std::to_string(e.bytes_sent) + "\n";
    const auto range = parse_range(e.range, size);
    if (!range || (range->first == 0 && range->last == 0)) continue;
    for (const ByteRange& s : saved) out.asked_saved |= range->first <= s.last && s.first <= range->last;
    if (e.bytes_sent > 0) sent.push_back({range->first, range->first + static_cast<std::uint64_t>(e.bytes_sent) - 1});
  }
  out.bytes = covered_bytes(sent);
  return out;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A download killed midway is the user's: `clean` keeps it (and removes an
// orphan part file beside it), and it resumes fetching only its missing bytes
// in place, in a copy in another directory (new inodes), and moved to another
// file system. The same pair with its state changed by anyone without korvel's
// key (here: claiming one byte more) is never resumed: the run says so in one
// line and fetches the whole file.
TEST(DownloadResumeE2E, APausedDownloadResumesWhereverItIsCopiedOrMoved) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_rate 256k;");
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 6 * 1024 * 1024 + 333;
  write_pattern_file(nginx.root() / "big.bin", kSize, 9);
  const std::string expected = read_file(nginx.root() / "big.bin");
  KorvelEnv env;
  const fs::path base = env.home().parent_path();
  const fs::path out = base / "out";
  const fs::path state = out / "big.bin.krv.json";

  const pid_t pid = env.start({"--json", "--quiet", "--connections", "2", "--output", out.string(), nginx.url("big.bin")});
  ASSERT_GT(pid, 0);
  const bool progressed = poll_until([&] { return fs::exists(state) && covered_bytes(saved_ranges(state)) > 0; });
  ::kill(pid, SIGKILL);
  const KorvelRun first = env.finish(pid);
  ASSERT_TRUE(progressed) << first.out << first.err;
  const std::vector<ByteRange> saved = saved_ranges(state);
  ASSERT_LT(covered_bytes(saved), kSize);
  write_file(out / "orphan.bin.krv.part", "no state was ever written for me");

  const KorvelRun clean = env.run({"--json", "clean", out.string()});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.records().back()["removed"], nlohmann::json::array({"orphan.bin.krv.part"})) << clean.out;
  ASSERT_EQ(dir_names(out), (std::vector<std::string>{"big.bin.krv.json", "big.bin.krv.part"}));
  const fs::path pristine = base / "pristine";
  fs::copy(out, pristine);

  SmallTmpfs other_fs(base / "other-fs", 32 * 1024 * 1024);
  const struct {
    const char* label;
    fs::path dir;
    bool moved = false;  // to another file system: copied, then removed where it was
  } places[] = {{"copied to another directory", base / "copy"},
                {"moved to another file system", other_fs.path() / "moved", true},
                {"where it stopped", out}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.label);
    if (place.moved && !other_fs.mounted()) continue;
    if (place.dir != out) fs::copy(pristine, place.dir);
    if (place.moved) fs::remove_all(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double since = now_seconds();
    const KorvelRun again = env.run({"--json", "--quiet", "--connections", "16", "--output", place.dir.string(),
                                     nginx.url("big.bin")});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(read_file(place.dir / "big.bin"), expected);
    const Served served = served_since(nginx, since, kSize, saved);
    EXPECT_FALSE(served.asked_saved) << served.seen;
    EXPECT_EQ(served.bytes, kSize - covered_bytes(saved)) << served.seen;
    for (const auto& r : again.records()) EXPECT_NE(r.value("event", ""), "resilience_event") << again.out;
    if (place.dir != out) fs::remove_all(place.dir);
    if (place.moved) fs::copy(pristine, out);  // the next place starts from the paused pair again
  }

  // Any change without the key: the same pair, claiming one byte more.
  const fs::path planted = base / "planted";
  fs::copy(pristine, planted);
  const fs::path planted_state = planted / "big.bin.krv.json";
  auto j = nlohmann::json::parse(read_file(planted_state));
  for (auto& seg : j["segments"]) {
    if (seg["cursor"] < seg["end"]) {
      seg["cursor"] = seg["cursor"].get<std::uint64_t>() + 1;
      break;
    }
  }
  write_file(planted_state, j.dump(2));
  const double since = now_seconds();
  const KorvelRun fresh = env.run({"--json", "--quiet", "--connections", "16", "--output", planted.string(),
                                   nginx.url("big.bin")});
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_EQ(read_file(planted / "big.bin"), expected);
  EXPECT_EQ(served_since(nginx, since, kSize, {}).bytes, kSize - 1);  // all but the probe's byte
  std::vector<std::string> lines;
  for (const auto& r : fresh.records()) {
    if (r.value("event", "") == "resilience_event") lines.push_back(r.value("reason", ""));
  }
  EXPECT_EQ(lines, std::vector<std::string>{planted_state.string() + " was not written by korvel: starting afresh"})
      << fresh.out;
}

// A directory copied while korvel downloads into it (cp -a and tar read the
// part file before the state) holds a state that claims bytes the copied part
// file never got. Run again in the copy, the download ends with the server's
// exact file: the rows whose bytes differ are fetched again, said in one
// line naming the part file, and the rows that match are not asked again.
TEST(DownloadResumeE2E, APartFileCopiedBeforeItsStateEndsExact) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_rate 128k;");
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 8 * 1024 * 1024 + 77;
  write_pattern_file(nginx.root() / "big.bin", kSize, 5);
  const std::string expected = read_file(nginx.root() / "big.bin");
  KorvelEnv env;
  const fs::path base = env.home().parent_path();
  const fs::path out = base / "out";
  const fs::path copy = base / "copy";
  const fs::path state = out / "big.bin.krv.json";

  const pid_t pid = env.start({"--json", "--quiet", "--connections", "4", "--output", out.string(), nginx.url("big.bin")});
  ASSERT_GT(pid, 0);
  const bool began = poll_until([&] { return fs::exists(state) && covered_bytes(saved_ranges(state)) > 0; });
  // The part file first, as it holds its bytes now ...
  fs::create_directories(copy);
  const std::uint64_t claimed_then = began ? covered_bytes(saved_ranges(state)) : 0;
  if (began) fs::copy_file(out / "big.bin.krv.part", copy / "big.bin.krv.part");
  // ... the state later, once it claims more than any byte written by then
  // (at most one checkpoint interval of the download past what it claimed).
  const bool moved_on = began && poll_until([&] {
    return covered_bytes(saved_ranges(state)) > claimed_then + 1536 * 1024;
  });
  if (moved_on) fs::copy_file(state, copy / "big.bin.krv.json");
  ::kill(pid, SIGKILL);
  const KorvelRun first = env.finish(pid);
  ASSERT_TRUE(began && moved_on) << first.out << first.err;
  const std::vector<ByteRange> claimed = saved_ranges(copy / "big.bin.krv.json");
  ASSERT_LT(covered_bytes(claimed), kSize);

  const KorvelRun again = env.run({"--json", "--quiet", "--connections", "4", "--output", copy.string(),
                                   nginx.url("big.bin")});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(read_file(copy / "big.bin") == expected) << "the file differs from the server's";
  std::vector<std::string> said;
  for (const auto& r : again.records()) {
    if (r.value("event", "") == "resilience_event") said.push_back(r.value("event_type", "") + ": " + r.value("reason", ""));
  }
  ASSERT_EQ(said.size(), 1u) << again.out;
  const std::string prefix = "resume_bytes_fetched_again: " + (copy / "big.bin.krv.part").string() +
                             " holds other bytes than its state recorded: ";
  EXPECT_EQ(said[0].rfind(prefix, 0), 0u) << said[0];
}

// A crash soon after a transfer began can leave its state file empty (the
// rename reached the disk, the bytes did not). Such a file claims nothing: the
// next run starts afresh and completes, whether or not a part file is beside it.
TEST(DownloadResumeE2E, EmptyStateFileStartsAfresh) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx;
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 1024 * 1024 + 77;
  write_pattern_file(nginx.root() / "f.bin", kSize, 3);
  const struct {
    const char* name;
    std::optional<std::string> part;  // the leftover part file, if any
  } cases[] = {
      {"with a part file", std::string(5000, 'x')},
      {"with a longer part file", std::string(kSize + 4096, 'x')},
      {"without a part file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KorvelEnv env;
    const fs::path out = env.home().parent_path() / "out";
    const fs::path dest = out / "f.bin";
    fs::create_directories(out);
    write_file(dest.string() + ".krv.json", "");
    if (c.part) write_file(dest.string() + ".krv.part", *c.part);
    KorvelRun run = env.run({"--json", "--quiet", "--connections", "4", "--output", out.string(),
                             nginx.url("f.bin")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(dest), read_file(nginx.root() / "f.bin"));
    EXPECT_EQ(dir_names(out), std::vector<std::string>{"f.bin"});
  }
}

// Takes every free byte of the file system holding `dir` with one file there,
// after giving `part` the disk space of its whole length: the part file's
// writes still land, any new file's data does not.
bool fill_disk_but_part(const fs::path& dir, const fs::path& part, std::uint64_t part_size) {
  const int fd = ::open(part.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool allocated = ::fallocate(fd, 0, 0, static_cast<off_t>(part_size)) == 0;
  ::close(fd);
  if (!allocated) return false;
  const int filler = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (filler < 0) return false;
  const std::string block(4096, 'f');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(filler);
  return full;
}

// The disk fills up under a running download while its part file still has
// room: the state file can no longer be written. The download goes on and
// succeeds, and one error line says the resume state was not saved, naming
// the state file, however many checkpoints failed.
TEST(DownloadResumeE2E, AStateFileThatCannotBeWrittenIsToldOnce) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  KorvelEnv env;
  const fs::path out = env.home().parent_path() / "out";
  SmallTmpfs disk(out, 4 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  NginxServer nginx("limit_rate 128k;");
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 1536 * 1024 + 11;
  write_pattern_file(nginx.root() / "f.bin", kSize, 5);
  const fs::path dest = out / "f.bin";
  const fs::path state = dest.string() + ".krv.json";

  const pid_t pid = env.start({"--json", "--quiet", "--connections", "2", "--output", out.string(),
                               nginx.url("f.bin")});
  ASSERT_GT(pid, 0);
  const bool started = poll_until([&] { return fs::exists(state); });
  const bool filled = started && fill_disk_but_part(out, dest.string() + ".krv.part", kSize);
  const KorvelRun run = env.finish(pid);
  ASSERT_TRUE(started) << run.out << run.err;
  ASSERT_TRUE(filled) << "the disk could not be filled: " << std::strerror(errno);

  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(dest), read_file(nginx.root() / "f.bin"));
  std::vector<std::string> errors;
  for (const auto& r : run.records()) {
    if (r.is_object() && r.value("event", "") == "error") errors.push_back(r.value("message", ""));
  }
  ASSERT_EQ(errors.size(), 1u) << run.out;
  EXPECT_TRUE(errors[0].starts_with("resume state not saved: ")) << errors[0];
  EXPECT_NE(errors[0].find(state.string()), std::string::npos) << errors[0];
  EXPECT_EQ(run.events().back(), "result") << run.out;
}

// Ctrl-C (and SIGTERM) a second into a slow download: korvel stops its
// connections, writes a last state that claims what it has (before its first
// timed checkpoint, due at two seconds, was written), prints the interrupted
// result and ends by the signal (status 128 + the signal), leaving the target
// after it for the next run. The bytes
// claimed are those of the file, and the next run fetches only the bytes
// still missing, as the server counts them.
TEST(DownloadResumeE2E, AStoppedDownloadSavesWhatItHasAndResumes) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_rate 256k;");
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 123;
  write_pattern_file(nginx.root() / "slow.bin", kSize, 5);
  write_pattern_file(nginx.root() / "next.bin", 1000, 6);
  const std::string original = read_file(nginx.root() / "slow.bin");
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    KorvelEnv env;
    const fs::path out = env.home().parent_path() / "out";
    const fs::path dest = out / "slow.bin";
    const fs::path part = dest.string() + ".krv.part";
    const fs::path state = dest.string() + ".krv.json";
    const std::vector<std::string> args = {"--json", "--quiet", "--connections", "4", "--output",
                                           out.string(), nginx.url("slow.bin")};

    std::vector<std::string> with_next = args;
    with_next.push_back(nginx.url("next.bin"));
    const pid_t pid = env.start(with_next);
    ASSERT_GT(pid, 0);
    const bool set_up = poll_until([&] { return fs::exists(state); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // On a loaded machine the first bytes may come later: the part file
    // (sparse until written) shows them.
    const bool written = poll_until([&] {
      struct stat st {};
      return ::stat(part.c_str(), &st) == 0 && st.st_blocks > 0;
    });
    ::kill(pid, sig);
    KorvelRun first = env.finish(pid);
    ASSERT_TRUE(set_up && written) << first.out << first.err;
    ASSERT_EQ(first.status, 128 + sig) << first.out << first.err;
    const auto result = last_event(first, "result");
    ASSERT_TRUE(result.is_object()) << first.out;
    EXPECT_EQ(result.value("success", true), false);
    EXPECT_EQ(result.value("exit_code", 0), 130);
    EXPECT_EQ(result.value("error", ""), "interrupted: download cancelled") << first.out;
    ASSERT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(out / "next.bin"));
    std::size_t results = 0;
    for (const auto& r : first.records()) results += r.is_object() && r.value("event", "") == "result";
    EXPECT_EQ(results, 1u) << first.out;

    const std::vector<ByteRange> saved = saved_ranges(state);
    ASSERT_GT(covered_bytes(saved), 0u) << read_file(state);
    ASSERT_LT(covered_bytes(saved), kSize);
    const std::string on_disk = read_file(part);
    for (const ByteRange& r : saved) {
      ASSERT_LT(r.last, on_disk.size());
      EXPECT_TRUE(on_disk.compare(r.first, r.last - r.first + 1, original, r.first, r.last - r.first + 1) == 0)
          << "saved bytes " << r.first << "-" << r.last << " are not the file's";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double second_start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    KorvelRun second = env.run(args);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(read_file(dest), original);
    std::vector<ByteRange> sent;
    std::string seen;
    for (const NginxLogEntry& e : nginx.log()) {
      if (e.end_time - e.request_time < second_start - 0.025) continue;  // an earlier run's
      if (e.method != "GET" || e.range == "-" || e.uri != "/slow.bin") continue;
      seen += e.range + " sent " + std::to_string(e.bytes_sent) + "\n";
      const auto range = parse_range(e.range, kSize);
      ASSERT_TRUE(range.has_value()) << e.range;
      if (range->first == 0 && range->last == 0) continue;  // the engine's one-byte probe
      if (e.bytes_sent > 0) {
        sent.push_back({range->first, range->first + static_cast<std::uint64_t>(e.bytes_sent) - 1});
      }
    }
    EXPECT_EQ(covered_bytes(sent), kSize - covered_bytes(saved)) << seen;
  }
}


// Waits until korvel has set up `dest` and its part file holds fetched bytes
// (sparse until written).
bool bytes_arrived(const fs::path& dest) {
  const fs::path part = dest.string() + ".krv.part";
  const fs::path state = dest.string() + ".krv.json";
  return poll_until([&] {
    struct stat st {};
    return fs::exists(state) && ::stat(part.c_str(), &st) == 0 && st.st_blocks > 0;
  });
}

// The bytes the state beside `dest` claims, each checked against the file's
// own; how many.
std::uint64_t saved_bytes_checked(const fs::path& dest, const std::string& original) {
  const std::vector<ByteRange> saved = saved_ranges(dest.string() + ".krv.json");
  const std::string on_disk = read_file(dest.string() + ".krv.part");
  for (const ByteRange& r : saved) {
    if (r.last >= on_disk.size()) {
      ADD_FAILURE() << "saved bytes " << r.first << "-" << r.last << " are past the part file";
      continue;
    }
    EXPECT_TRUE(on_disk.compare(r.first, r.last - r.first + 1, original, r.first, r.last - r.first + 1) == 0)
        << "saved bytes " << r.first << "-" << r.last << " are not the file's";
  }
  return covered_bytes(saved);
}

// The one result record of a run; null (and a failure) unless exactly one.
nlohmann::ordered_json only_result(const KorvelRun& run) {
  std::size_t results = 0;
  for (const auto& r : run.records()) results += r.is_object() && r.value("event", "") == "result";
  EXPECT_EQ(results, 1u) << run.out << run.err;
  return results == 1 ? last_event(run, "result") : nlohmann::ordered_json();
}

void expect_interrupted_result(const KorvelRun& run) {
  const auto result = only_result(run);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.value("success", true), false);
  EXPECT_EQ(result.value("error", ""), "interrupted: download cancelled");
  EXPECT_EQ(result.value("exit_code", 0), 130);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Ctrl-C typed while `for u in A B; do korvel "$u"; done` runs at a terminal
// (SIGINT to the foreground process group: the shell and korvel): korvel
// saves A's state and ends by the signal, so the shell ends its loop too and
// B is never started.
TEST(DownloadResumeE2E, CtrlCEndsTheShellLoopKorvelRunsIn) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_rate 256k;");
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 8 * 1024 * 1024 + 17;
  write_pattern_file(nginx.root() / "a.bin", kSize, 11);
  write_pattern_file(nginx.root() / "b.bin", 1000, 12);
  const std::string original = read_file(nginx.root() / "a.bin");
  KorvelEnv env;
  const fs::path out = env.home().parent_path() / "out";
  env.own_group = true;
  env.launcher = {"/bin/bash", "-c",
                  "k=$1; for u in " + quoted(nginx.url("a.bin")) + " " + quoted(nginx.url("b.bin")) +
                      "; do \"$k\" --json --quiet --connections 4 --output " + quoted(out.string()) +
                      " \"$u\"; done",
                  "bash"};
  const pid_t shell = env.start({});
  ASSERT_GT(shell, 0);
  const bool arrived = bytes_arrived(out / "a.bin");
  ::kill(-shell, SIGINT);
  const KorvelRun run = env.finish(shell);
  ASSERT_TRUE(arrived) << run.out << run.err;

  EXPECT_EQ(run.status, 128 + SIGINT) << run.out << run.err;
  EXPECT_FALSE(fs::exists(out / "b.bin"));
  EXPECT_FALSE(fs::exists(out / "b.bin.krv.part"));
  for (const NginxLogEntry& e : nginx.log()) EXPECT_NE(e.uri, "/b.bin");
  expect_interrupted_result(run);
  const std::uint64_t saved = saved_bytes_checked(out / "a.bin", original);
  EXPECT_GT(saved, 0u);
  EXPECT_LT(saved, kSize);
}

// A terminal closed (SIGHUP) a second in, `timeout 5 korvel URL`, and
// SIGTERM twice within a moment (timeout sends it to korvel and to its
// process group): each is one stop, which leaves a state claiming what
// arrived, before the first timed checkpoint, prints the interrupted result
// and ends korvel by its signal.
TEST(DownloadResumeE2E, AHangupOrATimeoutLeavesAStateWithWhatArrived) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_rate 256k;");
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 8 * 1024 * 1024 + 29;
  write_pattern_file(nginx.root() / "slow.bin", kSize, 13);
  const std::string original = read_file(nginx.root() / "slow.bin");
  const std::optional<std::string> timeout = find_in_path("timeout", kSystemPath);
  ASSERT_TRUE(timeout.has_value()) << "coreutils' timeout is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    std::vector<int> signals;  // sent once bytes arrived, 50 ms apart
    int status;
  };
  const Case cases[] = {
      {"SIGHUP", {}, {SIGHUP}, 128 + SIGHUP},
      {"SIGTERM twice", {}, {SIGTERM, SIGTERM}, 128 + SIGTERM},
      // Five seconds: korvel is well into the transfer by then, even on a
      // loaded machine, and eight mebibytes at 1 MiB/s are not all in.
      {"timeout 5", {*timeout, "5"}, {}, 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvelEnv env;
    env.launcher = c.launcher;
    const fs::path out = env.home().parent_path() / "out";
    const pid_t pid =
        env.start({"--json", "--quiet", "--connections", "4", "--output", out.string(), nginx.url("slow.bin")});
    ASSERT_GT(pid, 0);
    const bool arrived = bytes_arrived(out / "slow.bin");
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(pid, c.signals[i]);
    }
    const KorvelRun run = env.finish(pid);
    ASSERT_TRUE(arrived) << run.out << run.err;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    expect_interrupted_result(run);
    EXPECT_FALSE(fs::exists(out / "slow.bin"));
    const std::uint64_t saved = saved_bytes_checked(out / "slow.bin", original);
    EXPECT_GT(saved, 0u) << read_file(out / "slow.bin.krv.json");
    EXPECT_LT(saved, kSize);
  }
}

// A stop while the probe waits for a server's answer gives the probe up and
// ends with the interrupted result line, by the signal; nothing is made.
// Both probes: the one that classifies a URL without a file extension, and
// the transfer's own.
TEST(DownloadResumeE2E, AStopDuringTheProbeEndsWithItsResultLine) {
  const nlohmann::json slow_head = {{"delay_headers", 60}, {"body_size", 1000}, {"ranges", true}};
  TestServer server(nlohmann::json{{"routes", {{"/f", slow_head}, {"/f.bin", slow_head}}}});
  struct Case {
    const char* path;
    int sig;
  };
  for (const Case& c : {Case{"/f", SIGINT}, Case{"/f.bin", SIGTERM}}) {
    SCOPED_TRACE(c.path);
    KorvelEnv env;
    const fs::path out = env.home().parent_path() / "out";
    const std::size_t asked_before = server.requests().size();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = env.start({"--json", "--quiet", "--output", out.string(), server.url(c.path)});
    ASSERT_GT(pid, 0);
    const bool asked = poll_until([&] { return server.requests().size() > asked_before; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, c.sig);
    const KorvelRun run = env.finish(pid);
    ASSERT_TRUE(asked) << run.out << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 128 + c.sig) << run.out << run.err;
    expect_interrupted_result(run);
    EXPECT_EQ(dir_names(out), std::vector<std::string>{});
  }
}

// A python3 process that holds the write lock of an SQLite database until
// release() or its end.
class DatabaseWriteLock {
 public:
  explicit DatabaseWriteLock(const fs::path& db) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string python = find_in_path("python3", kSystemPath).value_or("/usr/bin/python3");
    std::vector<std::string> args = {
        python, "-c",
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)\n"
        "db.execute('BEGIN EXCLUSIVE')\n"
        "print('locked', flush=True)\n"
        "sys.stdin.read()\n",
        db.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string said;
    char c = 0;
    while (rc == 0 && said.size() < 16 && !said.ends_with('\n')) {
      const ssize_t n = ::read(out[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      said += c;
    }
    locked_ = said == "locked\n";
    ::close(out[0]);
  }
  ~DatabaseWriteLock() { release(); }
  DatabaseWriteLock(const DatabaseWriteLock&) = delete;
  DatabaseWriteLock& operator=(const DatabaseWriteLock&) = delete;

  bool locked() const { return locked_; }
  void release() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool locked_ = false;
};

// A stop that comes once the transfer ended whole, while its history row is
// still being written (here the history waits for another process's lock):
// the file is in place and its one result line says so, and korvel still
// ends by the signal, as a stop does.
TEST(DownloadResumeE2E, AStopAfterTheTransferEndedKeepsItsSuccess) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx;
  ASSERT_TRUE(nginx.started());
  write_pattern_file(nginx.root() / "first.bin", 1000, 14);
  write_pattern_file(nginx.root() / "done.bin", 300000, 15);
  KorvelEnv env;
  const fs::path out = env.home().parent_path() / "out";
  const std::vector<std::string> args = {"--json", "--quiet", "--output", out.string()};
  std::vector<std::string> first = args;
  first.push_back(nginx.url("first.bin"));
  ASSERT_EQ(env.run(first).status, 0);  // the history exists
  const fs::path history = env.home() / "history.db";
  ASSERT_TRUE(fs::exists(history));

  DatabaseWriteLock lock(history);
  ASSERT_TRUE(lock.locked());
  std::vector<std::string> done = args;
  done.push_back(nginx.url("done.bin"));
  const pid_t pid = env.start(done);
  ASSERT_GT(pid, 0);
  const bool placed = poll_until([&] { return fs::exists(out / "done.bin"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lock.release();
  const KorvelRun run = env.finish(pid);
  ASSERT_TRUE(placed) << run.out << run.err;

  EXPECT_EQ(run.status, 128 + SIGINT) << run.out << run.err;
  const auto result = only_result(run);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.value("success", false), true) << run.out;
  EXPECT_EQ(result.value("exit_code", -1), 0) << run.out;
  EXPECT_EQ(read_file(out / "done.bin"), read_file(nginx.root() / "done.bin"));
  EXPECT_FALSE(fs::exists(out / "done.bin.krv.part"));
  EXPECT_FALSE(fs::exists(out / "done.bin.krv.json"));
}

// A list stopped during its second target: the count of failures closing it
// counts the targets tried, not the one after the stop, never tried.
TEST(DownloadResumeE2E, AStoppedListCountsOnlyTheTargetsTried) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_rate 256k;");
  ASSERT_TRUE(nginx.started());
  write_pattern_file(nginx.root() / "slow.bin", 8 * 1024 * 1024, 16);
  write_pattern_file(nginx.root() / "next.bin", 1000, 17);
  KorvelEnv env;
  const fs::path out = env.home().parent_path() / "out";
  const pid_t pid = env.start({"--quiet", "--connections", "4", "--output", out.string(),
                               nginx.url("missing.bin"), nginx.url("slow.bin"), nginx.url("next.bin")});
  ASSERT_GT(pid, 0);
  const bool arrived = bytes_arrived(out / "slow.bin");
  ::kill(pid, SIGINT);
  const KorvelRun run = env.finish(pid);
  ASSERT_TRUE(arrived) << run.out << run.err;
  EXPECT_EQ(run.status, 128 + SIGINT) << run.out << run.err;
  EXPECT_FALSE(fs::exists(out / "next.bin"));
  const std::vector<std::string> lines = run.lines();
  ASSERT_FALSE(lines.empty()) << run.out;
  EXPECT_EQ(lines.back(), "2 of 2 downloads failed") << run.out;
}

}  // namespace
}  // namespace korvel::test
