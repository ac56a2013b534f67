// A file that changes on the server under a running transfer, and servers
// whose answers bring no byte, end to end against the fault-injecting loopback
// server: one whole version of the file or a prompt failure, never a mixed
// file and never a storm of requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "engine/digester.h"
#include "engine/resume_check.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::RecordingProgressSink;
using test::request_to;
using test::outcome_of;
using test::run_transfer_once;
using test::TestServer;

constexpr std::uint64_t kFileBytes = 300000;
// Where the bytes of the new version start in the generated sequence.
constexpr std::uint64_t kNewShift = 1000;

json file_version(std::uint64_t size, std::uint64_t shift, json headers) {
  return {{"body_size", size}, {"body_shift", shift}, {"ranges", true}, {"headers", std::move(headers)}};
}

// A version served without ranges (the transfer is one stream from its start
// and asks again from byte 0), its body cut after 100000 bytes when `cut`.
json unranged_version(std::uint64_t shift, const char* tag, bool cut) {
  json v = {{"body_size", kFileBytes}, {"body_shift", shift}, {"headers", {{"ETag", tag}}}};
  if (cut) v["reset_after"] = 100000;
  return v;
}

// The lowest first byte the transfer's ranged requests asked for (the probe's
// one-byte range aside).
std::uint64_t lowest_range_start(const TestServer& server) {
  std::uint64_t lowest = kUnknownTotal;
  for (const auto& r : server.requests_for("/f")) {
    auto range = r.header("range");
    if (!range || *range == kProbeRange) continue;
    lowest = std::min<std::uint64_t>(lowest, std::stoull(range->substr(6)));
  }
  return lowest;
}

// A state of a kFileBytes file whose row [0, done) is complete (its bytes on
// disk) and whose row [done, kFileBytes) holds nothing: no request of the
// transfer carries If-Range.
// Runs `request` once as the resume of the state left beside its destination.
DownloadOutcome resume_once(DownloadRequest request) {
  request.resume = true;
  RecordingProgressSink sink;
  return outcome_of(run_transfer_once(request, sink));
}

void leave_done_state(const std::filesystem::path& dest, const std::string& url, std::uint64_t done,
                      const Validators& validators) {
  std::string part = TestServer::generated(0, kFileBytes);
  std::fill(part.begin() + static_cast<std::ptrdiff_t>(done), part.end(), '\0');
  test::write_file(part_file_path(dest), part);
  ResumeState st;
  st.url = st.final_url = url;
  st.dest = dest;
  st.size = kFileBytes;
  st.validators = validators;
  st.segments = test::with_digests({{0, done, done}, {done, done, kFileBytes}}, part);
  ASSERT_TRUE(write_resume_state(st, resume_state_path(dest)));
}

// Each server answers the probe with one version and the transfer's requests
// with another (or, for the per-answer ETag, the same bytes under a new tag;
// for the server without ranges, the stream asked again after a cut): the
// file at the destination is the later version whole, byte for byte.
TEST(TransferChange, EndsWithOneWholeVersion) {
  const json v1_lm = {{"Last-Modified", "Mon, 07 Dec 2026 10:00:00 GMT"},
                      {"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}};
  struct Case {
    const char* name;
    json answers;           // of /f, the probe's first
    bool resume;            // a half-done state against "v1" is on disk
    std::uint64_t size;     // of the version that must arrive
    std::uint64_t shift;
    std::uint64_t lowest;   // first byte asked for: 1 when the probe's byte was kept
                            // (kUnknownTotal: no range asked)
  };
  const json v1 = file_version(kFileBytes, 0, {{"ETag", "\"v1\""}});
  const json v2 = file_version(kFileBytes, kNewShift, {{"ETag", "\"v2\""}});
  const json plain = file_version(kFileBytes, 0, json::object());
  const json plain_v2 = file_version(kFileBytes, kNewShift, json::object());
  const Case cases[] = {
      {"new strong ETag after the probe, longer file",
       json::array({v1, file_version(360000, kNewShift, {{"ETag", "\"v2\""}})}), false, 360000,
       kNewShift, 1},
      {"new strong ETag after the probe, shorter file",
       json::array({v1, file_version(250000, kNewShift, {{"ETag", "\"v2\""}})}), false, 250000,
       kNewShift, 1},
      {"ETag differs on every answer", file_version(kFileBytes, 0, {{"ETag", "\"e{seq}\""}}), false,
       kFileBytes, 0, 1},
      {"resumed, changed after the probe", json::array({v1, v2}), true, kFileBytes, kNewShift, 75000},
      {"no validator", json::array({plain, plain_v2}), false, kFileBytes, kNewShift, 0},
      {"unchanged Last-Modified",
       json::array({file_version(kFileBytes, 0, v1_lm), file_version(kFileBytes, kNewShift, v1_lm)}),
       false, kFileBytes, kNewShift, 0},
      {"one stream from the start, a new version when asked again",
       json::array({unranged_version(0, "\"v1\"", false), unranged_version(0, "\"v1\"", true),
                    unranged_version(kNewShift, "\"v2\"", false)}),
       false, kFileBytes, kNewShift, kUnknownTotal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", c.answers}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    DownloadRequest request = request_to(server.url("/f"), dest);
    if (c.resume) {
      test::leave_state(dest, server.url("/f"), kFileBytes, 75000, "\"v1\"", true);
      request.resume = true;
    }
    RecordingProgressSink sink;
    auto run = run_transfer_once(request, sink);
    const DownloadOutcome& out = outcome_of(run);
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_EQ(out.bytes, c.size);
    EXPECT_EQ(test::read_file(dest), TestServer::generated(c.shift, c.size));
    EXPECT_FALSE(test::side_files_left(dest));
    EXPECT_LE(server.requests_for("/f").size(), 12u);
    EXPECT_EQ(lowest_range_start(server), c.lowest);
  }
}

// The transfer starts over for the new version, whose stream is then cut: the
// state kept for a later run names the new version, and progress counts its
// bytes only.
TEST(TransferChange, StateOfARestartNamesTheNewVersion) {
  json v2 = file_version(320000, kNewShift, {{"ETag", "\"v2\""}});
  v2["reset_after"] = 100000;
  TestServer server(json{{"routes", {{"/f", json::array({file_version(kFileBytes, 0, {{"ETag", "\"v1\""}}), v2})}}}});
  test::TempDir dir;
  const auto dest = dir / "f.bin";
  TransferLimits limits;
  limits.checkpoint_interval = std::chrono::milliseconds(1);
  RecordingProgressSink sink;
  auto run = run_transfer_once(request_to(server.url("/f"), dest), sink, limits);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(std::filesystem::exists(dest));
  auto state = read_resume_state(resume_state_path(dest));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->validators.etag, "\"v2\"");
  EXPECT_EQ(state->size, 320000u);
  ASSERT_EQ(state->segments.size(), 1u);
  EXPECT_EQ(state->segments[0].start, 0u);
  EXPECT_EQ(state->segments[0].end, 320000u);
  EXPECT_LE(state->segments[0].cursor, 100000u);
  const std::string part = test::read_file(part_file_path(dest));
  EXPECT_EQ(part.size(), 320000u);
  EXPECT_EQ(part.substr(0, state->segments[0].cursor),
            TestServer::generated(kNewShift, state->segments[0].cursor));
  ASSERT_FALSE(sink.snapshots.empty());
  EXPECT_LE(sink.snapshots.back().downloaded_bytes, 100000u);
  EXPECT_EQ(sink.snapshots.back().total_bytes, 320000u);
}

// A checkpoint copied before the transfer started over can reach the pool
// after the new version's record: it is dropped instead of bringing the old
// version's rows and validators back over it; after finalize nothing writes.
TEST(StateFileGuard, AnOlderGenerationNeverWritesAfterANewerOne) {
  test::TempDir dir;
  const std::filesystem::path state = dir / "f.krv.json";
  StateFileGuard guard;
  std::vector<std::uint32_t> written;
  auto write = [&](std::uint32_t generation) {
    return [&written, generation]() -> Status {
      written.push_back(generation);
      return {};
    };
  };
  for (std::uint32_t generation : {0u, 0u, 1u, 0u, 1u}) {
    guard.write_unless_finalized(generation, state, write(generation));
  }
  EXPECT_EQ(written, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  guard.finalize([] {});
  EXPECT_FALSE(guard.write_unless_finalized(1, state, write(1)));
  EXPECT_EQ(written.size(), 4u);
  EXPECT_FALSE(guard.take_unreported_failure());
}

// A failed write keeps a state file of its own generation, which claims no
// byte that is not on disk; one of an older generation (the file before the
// transfer started over) goes, or a later run would resume its rows over the
// new version's bytes. The first failure is handed out once.
TEST(StateFileGuard, AFailedWriteNeverLeavesAnOlderVersionsState) {
  test::TempDir dir;
  const std::filesystem::path state = dir / "f.krv.json";
  StateFileGuard guard;
  auto saved = [&]() -> Status {
    test::write_file(state, "generation 0");
    return {};
  };
  auto full = [n = 0]() mutable -> Status {
    return Outcome::io(std::make_error_code(std::errc::no_space_on_device), "disk full " + std::to_string(++n));
  };
  ASSERT_TRUE(guard.write_unless_finalized(0, state, saved));
  ASSERT_TRUE(guard.write_unless_finalized(0, state, full));
  EXPECT_EQ(test::read_file(state), "generation 0");
  ASSERT_TRUE(guard.write_unless_finalized(1, state, full));
  EXPECT_FALSE(std::filesystem::exists(state));
  const std::optional<std::string> failure = guard.take_unreported_failure();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("disk full 1"), std::string::npos) << *failure;
  EXPECT_FALSE(guard.take_unreported_failure());
}

// The finalize taken at once on the executor runs only while no write holds
// the guard: with a checkpoint writing on another thread it runs nothing (the
// finalize then waits for that write on the pool); afterwards nothing writes.
TEST(StateFileGuard, FinalizeNowNeverRunsBesideAWrite) {
  test::TempDir dir;
  const std::filesystem::path state = dir / "f.krv.json";
  StateFileGuard guard;
  std::promise<void> writing, finish;
  std::thread checkpoint([&] {
    guard.write_unless_finalized(0, state, [&]() -> Status {
      writing.set_value();
      finish.get_future().wait();
      return {};
    });
  });
  writing.get_future().wait();
  int ran = 0;
  EXPECT_EQ(guard.finalize_now([&] { return ++ran; }), std::nullopt);
  finish.set_value();
  checkpoint.join();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(guard.write_unless_finalized(0, state, [] { return Status(); }));

  EXPECT_EQ(guard.finalize_now([&] { return ++ran; }), std::optional<int>(1));
  EXPECT_FALSE(guard.write_unless_finalized(1, state, [] { return Status(); }));
}

// Servers the transfer cannot follow: a third version when the stream of the
// second is asked again after a cut (ranged, or one stream from the start), a
// new version that comes only in 206
// answers (so the whole file to start over with never comes), a new version
// that cannot be sized, and servers that answer the probe and then bring no
// byte. Each transfer fails with a text naming what happened, after a bounded
// number of requests, well before the stall limit, with nothing at the
// destination and the part and state files kept.
TEST(TransferChange, ServersItCannotFollowEndTheTransfer) {
  json cut_v2 = file_version(kFileBytes, kNewShift, {{"ETag", "\"v2\""}});
  cut_v2["reset_after"] = 100000;
  json unsized_v2 = file_version(kFileBytes, kNewShift, {{"ETag", "\"v2\""}});
  unsized_v2["chunked"] = true;
  const json v1 = file_version(kFileBytes, 0, {{"ETag", "\"v1\""}});
  const json v3 = file_version(kFileBytes, 2 * kNewShift, {{"ETag", "\"v3\""}});
  // Another version in a 206 to every request, a request without Range too.
  const json always_partial_v2 = {{"status", 206}, {"body_size", kFileBytes}, {"body_shift", kNewShift},
                                  {"headers", {{"ETag", "\"v2\""}, {"Content-Range", "bytes 0-299999/300000"}}}};
  const json plain = {{"body_size", kFileBytes}, {"ranges", true}};
  json headless = plain;
  headless["head_only"] = true;
  json empty = plain;
  empty["content_length"] = "0";
  empty["body_bytes"] = 0;
  struct Case {
    const char* name;
    json answers;  // of /f, the probe's first; the last one answers every later request
    const char* error;
  };
  const Case cases[] = {
      {"a third version", json::array({v1, cut_v2, cut_v2, cut_v2, cut_v2, v3}),
       "file changed on the server again after the transfer restarted for its new version"},
      {"a new version only in partial answers", json::array({v1, always_partial_v2}),
       "206 answer to a request without Range"},
      {"one stream from the start, a third version",
       json::array({unranged_version(0, "\"v1\"", false), unranged_version(0, "\"v1\"", true),
                    unranged_version(kNewShift, "\"v2\"", true),
                    unranged_version(2 * kNewShift, "\"v3\"", false)}),
       "file changed on the server again after the transfer restarted for its new version"},
      {"a new version without length", json::array({v1, unsized_v2}),
       "file changed on the server and its new version came without Content-Length"},
      {"every body cut after its head", json::array({plain, headless}),
       "server sent no new byte in 10 answers in a row (last: body cut before any new byte)"},
      {"every body empty", json::array({plain, empty}),
       "server sent no new byte in 10 answers in a row (last: body ended without a new byte)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", c.answers}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dest), sink);
    const DownloadOutcome& out = outcome_of(run);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.value_or(""), c.error);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_TRUE(std::filesystem::exists(part_file_path(dest)));
    EXPECT_TRUE(std::filesystem::exists(resume_state_path(dest)));
    EXPECT_LE(server.requests_for("/f").size(), 24u);
    EXPECT_LT(run.seconds, 20.0);
  }
}

// Answers without a byte between answers worth their request do not add up:
// each of those refills the budget.
TEST(TransferChange, WorthwhileAnswersRefillTheBudget) {
  // One connection: every third answer carries the next 70000 bytes (over
  // 64 KiB), the others end empty, 30 empty answers in all.
  constexpr std::uint64_t kSize = 15 * 70000 + 50000;
  json answers = json::array({{{"body_size", kSize}, {"ranges", true}}});
  const json empty = {{"body_size", kSize}, {"ranges", true}, {"content_length", "0"}, {"body_bytes", 0}};
  const json some = {{"body_size", kSize}, {"ranges", true}, {"body_bytes", 70000}, {"close", true}};
  for (int i = 0; i < 15; ++i) {
    answers.push_back(empty);
    answers.push_back(empty);
    answers.push_back(some);
  }
  answers.push_back({{"body_size", kSize}, {"ranges", true}});
  TestServer server(json{{"routes", {{"/f", answers}}}});
  test::TempDir dir;
  const auto dest = dir / "f.bin";
  RecordingProgressSink sink;
  auto run = run_transfer_once(request_to(server.url("/f"), dest, 1), sink);
  const DownloadOutcome& out = outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_EQ(test::read_file(dest), TestServer::generated(0, kSize));
}

// A server replaces the file once half of its bytes have gone out; answers
// under way keep the old version, and every answer is cut after 64 KiB, so
// that ranged requests keep going out after the switch and get 206 answers of
// the new version. Each such head is of another version than the rows hold:
// none of its bytes is taken, and the transfer starts over once for the new
// version, which arrives whole (the old one can no longer be completed).
TEST(TransferChange, FileReplacedMidTransferEndsAsOneVersion) {
  constexpr std::uint64_t kSize = 4u << 20;
  constexpr std::uint64_t kCut = 65536;
  const json tags[] = {{{"ETag", "\"v1\""}}, {{"ETag", "\"v2\""}}};
  // A weak ETag gives no validator to hold (nor does the date beside it).
  const json weak_tags[] = {
      {{"ETag", "W/\"v1\""}, {"Last-Modified", "Mon, 07 Dec 2026 10:00:00 GMT"}, {"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}},
      {{"ETag", "W/\"v2\""}, {"Last-Modified", "Tue, 08 Dec 2026 10:00:00 GMT"}, {"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}}};
  const json dates[] = {
      {{"Last-Modified", "Mon, 07 Dec 2026 10:00:00 GMT"}, {"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}},
      {{"Last-Modified", "Tue, 08 Dec 2026 10:00:00 GMT"}, {"Date", "Tue, 15 Dec 2026 10:00:00 GMT"}}};

  struct Case {
    const char* name;
    const json* versions;  // the headers of version 1 and version 2
    std::uint32_t connections;
  };
  const Case cases[] = {
      {"strong ETag, 4 connections", tags, 4},
      {"strong ETag, 16 connections", tags, 16},
      {"Last-Modified without ETag, 4 connections", dates, 4},
      {"weak ETag, 4 connections", weak_tags, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json v1 = file_version(kSize, 0, c.versions[0]);
    v1["reset_after"] = kCut;
    v1["switch_after"] = kSize / 2;
    v1["then"] = file_version(kSize, kNewShift, c.versions[1]);
    TestServer server(json{{"routes", {{"/f", v1}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dest, c.connections), sink);
    const DownloadOutcome& out = outcome_of(run);
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    // Compared whole, not printed: a mixed file is 4 MiB of difference.
    EXPECT_TRUE(test::read_file(dest) == TestServer::generated(kNewShift, kSize));
    EXPECT_FALSE(test::side_files_left(dest));
    // Half the file in cut answers, the answers under way at the switch, and
    // per connection one answer of the new version refused at its head and
    // one request for the whole file; the probe and the restart's own.
    EXPECT_LE(server.requests_for("/f").size(), kSize / 2 / kCut + 3 * c.connections + 2);
  }
}

// Without an ETag: a resumed run whose If-Range date brings version 2 whole
// starts over for it; that stream is cut, and the request that asks for the
// rest gets version 3 (a later Last-Modified, the same length). The transfer
// ends instead of filling the rest of the file with it, also when version 2
// is dated the second it is served, so that its date is no validator to hold.
TEST(TransferChange, ThirdVersionAfterALastModifiedRestartEndsTheTransfer) {
  const auto version = [](std::uint64_t shift, const char* modified, const char* date) {
    return file_version(kFileBytes, shift, {{"Last-Modified", modified}, {"Date", date}});
  };
  const char* const kFirstDate = "Mon, 07 Dec 2026 10:00:00 GMT";
  const char* const kServed = "Tue, 15 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    const char* v2_modified;
  };
  const Case cases[] = {
      {"version 2 dated before it is served", "Tue, 08 Dec 2026 10:00:00 GMT"},
      {"version 2 dated as served", kServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json v2 = version(kNewShift, c.v2_modified, kServed);
    v2["reset_after"] = 100000;
    const json v3 = version(2 * kNewShift, "Wed, 09 Dec 2026 10:00:00 GMT", kServed);
    TestServer server(json{{"routes", {{"/f", json::array({version(0, kFirstDate, kServed), v2, v3})}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    test::leave_state(dest, server.url("/f"), kFileBytes, 75000, Validators{{}, {}, kFirstDate}, true);
    DownloadRequest request = request_to(server.url("/f"), dest, 1);
    request.resume = true;
    RecordingProgressSink sink;
    auto run = run_transfer_once(request, sink);
    const DownloadOutcome& out = outcome_of(run);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.value_or(""),
              "file changed on the server again after the transfer restarted for its new version");
    EXPECT_FALSE(std::filesystem::exists(dest));
    // The probe, the If-Range request answered by version 2, the one answered
    // by version 3.
    const auto requests = server.requests_for("/f");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("if-range"), kFirstDate);
  }
}

// A resumed transfer starts over on a 200 of version 2 that carries its own
// Content-MD5: the file is verified against that digest, not version 1's. A
// checksum the user gave still holds after the restart.
TEST(TransferChange, RestartTakesTheDigestOfTheNewVersion) {
  const auto md5_of = [](std::uint64_t shift) {
    const std::string bytes = TestServer::generated(shift, kFileBytes);
    Md5Digester d;
    d.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return Hash{HashAlgo::Md5, d.finish()};
  };
  const auto version = [](std::uint64_t shift, const char* tag, const Hash& md5) {
    return file_version(kFileBytes, shift,
                        {{"ETag", tag}, {"Content-MD5", base64_encode(md5.value.data(), md5.value.size())}});
  };
  const Hash md5_v1 = md5_of(0);
  const Hash md5_v2 = md5_of(kNewShift);
  struct Case {
    const char* name;
    std::optional<Hash> user_checksum;
    const char* error;  // nullptr: version 2 arrives whole
  };
  // The mismatch names the digest expected and the one the file has.
  const std::string mismatch =
      "verification failed: checksum mismatch: expected " + format_hash(md5_v1) + ", got " + format_hash(md5_v2);
  const Case cases[] = {
      {"the server's digests", std::nullopt, nullptr},
      {"the user's checksum of version 1", md5_v1, mismatch.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes",
                            {{"/f", json::array({version(0, "\"v1\"", md5_v1), version(0, "\"v1\"", md5_v1),
                                                 version(kNewShift, "\"v2\"", md5_v2)})}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    test::leave_state(dest, server.url("/f"), kFileBytes, 75000, "\"v1\"", true);
    DownloadRequest request = request_to(server.url("/f"), dest, 1);
    request.resume = true;
    request.expected_checksum = c.user_checksum;
    RecordingProgressSink sink;
    auto run = run_transfer_once(request, sink);
    const DownloadOutcome& out = outcome_of(run);
    // The probe (its ranged and its plain request, as the answer carries a
    // digest), then the If-Range request that brings version 2 whole.
    EXPECT_EQ(server.requests_for("/f").size(), 3u);
    if (c.error == nullptr) {
      ASSERT_TRUE(out.ok) << out.error.value_or("");
      EXPECT_TRUE(test::read_file(dest) == TestServer::generated(kNewShift, kFileBytes));
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error.value_or(""), c.error);
      EXPECT_FALSE(std::filesystem::exists(dest));
    }
  }
}

// The probe holds a strong ETag; every later answer carries another tag that
// is weak (alone, or beside the same Last-Modified), and other bytes, in
// answers cut after 64 KiB. The rows left ask without If-Range (the one row
// with bytes on disk is complete), so only the head tells the versions apart:
// the transfer starts over and the new version arrives whole.
TEST(TransferChange, StrongETagTurningWeakIsAnotherVersion) {
  constexpr std::uint64_t kDone = kFileBytes / 2;
  const char* const kDay = "Mon, 07 Dec 2026 10:00:00 GMT";
  const char* const kServed = "Tue, 15 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    json v1, v2;  // headers
    Validators held;
  };
  const Case cases[] = {
      {"alone", {{"ETag", "\"abc\""}}, {{"ETag", "W/\"def\""}}, Validators{"\"abc\"", "127.0.0.1", {}}},
      {"beside the same Last-Modified", {{"ETag", "\"abc\""}, {"Last-Modified", kDay}, {"Date", kServed}},
       {{"ETag", "W/\"def\""}, {"Last-Modified", kDay}, {"Date", kServed}},
       Validators{"\"abc\"", "127.0.0.1", kDay}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cut_v2 = file_version(kFileBytes, kNewShift, c.v2);
    cut_v2["reset_after"] = 65536;
    TestServer server(json{{"routes", {{"/f", json::array({file_version(kFileBytes, 0, c.v1), cut_v2, cut_v2,
                                                           cut_v2, cut_v2,
                                                           file_version(kFileBytes, kNewShift, c.v2)})}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    leave_done_state(dest, server.url("/f"), kDone, c.held);
    const DownloadOutcome out = resume_once(request_to(server.url("/f"), dest, 4));
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_TRUE(test::read_file(dest) == TestServer::generated(kNewShift, kFileBytes));
    EXPECT_LE(server.requests_for("/f").size(), 12u);
  }
}

// A later run compares the ETag and Last-Modified texts its state file kept
// with its probe's before it asks for a byte: texts of another version (a new
// weak ETag, a new date that is no validator to hold) start the transfer
// afresh, the same texts in any form resume it, and a state of an older run
// without texts resumes as it did.
TEST(TransferChange, ResumeComparesTheTextsOfTheVersion) {
  const char* const kDay1 = "Mon, 07 Dec 2026 10:00:00 GMT";
  const char* const kDay2 = "Tue, 08 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    Validators saved_texts;  // kept by run 1 (its validators: none)
    json now;                // the headers of the file the server holds now
    std::uint64_t shift;     // of the version that must arrive
    std::uint64_t lowest;    // first byte asked for: 75000 when resumed
  };
  const Case cases[] = {
      {"a new weak ETag", {"W/\"v1\"", {}, {}}, {{"ETag", "W/\"v2\""}}, kNewShift, 0},
      {"a new weak ETag beside the same date", {"W/\"v1\"", {}, kDay1},
       {{"ETag", "W/\"v2\""}, {"Last-Modified", kDay1}, {"Date", kDay2}}, kNewShift, 0},
      {"a new date as recent as the answer", {{}, {}, kDay1},
       {{"Last-Modified", kDay2}, {"Date", kDay2}}, kNewShift, 0},
      {"a new date without Date", {{}, {}, kDay1}, {{"Last-Modified", kDay2}}, kNewShift, 0},
      {"the same weak ETag", {"W/\"v1\"", {}, {}}, {{"ETag", "W/\"v1\""}}, 0, 75000},
      {"the same ETag, now strong", {"W/\"v1\"", {}, {}}, {{"ETag", "\"v1\""}}, 0, 75000},
      {"the same date", {{}, {}, kDay1}, {{"Last-Modified", kDay1}, {"Date", kDay1}}, 0, 75000},
      {"a state of an older run", {}, {{"ETag", "W/\"v1\""}}, 0, 75000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", file_version(kFileBytes, c.shift, c.now)}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    test::leave_state(dest, server.url("/f"), kFileBytes, 75000, Validators{}, true, c.saved_texts);
    const DownloadOutcome out = resume_once(request_to(server.url("/f"), dest));
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_TRUE(test::read_file(dest) == TestServer::generated(c.shift, kFileBytes));
    EXPECT_EQ(lowest_range_start(server), c.lowest);
  }
}

// A later run holding a strong ETag meets the same tag in its weak form, or
// no tag beside the same Last-Modified: one version, as within a run, so the
// run keeps the bytes on disk and asks only for the rest. The weak form beside
// another date is a new version: the run starts afresh. So is a held tag the
// server no longer sends with no date on both sides to vouch for the file (a
// server that dropped its ETag, changed the bytes and ignores If-Range).
TEST(TransferChange, ResumeKnowsTheHeldTagInAnotherForm) {
  constexpr std::uint64_t kDone = kFileBytes / 2;
  const char* const kDay = "Mon, 07 Dec 2026 10:00:00 GMT";
  const char* const kNextDay = "Tue, 08 Dec 2026 10:00:00 GMT";
  const char* const kServed = "Tue, 15 Dec 2026 10:00:00 GMT";
  const Validators tag_only{"\"abc\"", "127.0.0.1", {}};
  const Validators tag_and_date{"\"abc\"", "127.0.0.1", kDay};
  struct Case {
    const char* name;
    Validators held;
    json now;             // the headers of the file the server holds now
    std::uint64_t shift;  // of the version that must arrive
    std::uint64_t lowest; // first byte asked for: kDone when resumed
  };
  const Case cases[] = {
      {"the weak form alone", tag_only, {{"ETag", "W/\"abc\""}}, 0, kDone},
      {"the weak form beside the same date", tag_and_date,
       {{"ETag", "W/\"abc\""}, {"Last-Modified", kDay}, {"Date", kServed}}, 0, kDone},
      {"no tag beside the same date", tag_and_date, {{"Last-Modified", kDay}, {"Date", kServed}}, 0, kDone},
      {"the weak form beside another date", tag_and_date,
       {{"ETag", "W/\"abc\""}, {"Last-Modified", kNextDay}, {"Date", kServed}}, kNewShift, 0},
      {"no tag and no date", tag_only, json::object(), kNewShift, 0},
      {"no tag, and no date now", tag_and_date, {{"Date", kServed}}, kNewShift, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", file_version(kFileBytes, c.shift, c.now)}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    leave_done_state(dest, server.url("/f"), kDone, c.held);
    const DownloadOutcome out = resume_once(request_to(server.url("/f"), dest));
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_TRUE(test::read_file(dest) == TestServer::generated(c.shift, kFileBytes));
    EXPECT_EQ(lowest_range_start(server), c.lowest);
  }
}

// A held Last-Modified date the server no longer sends vouches for nothing,
// as a held ETag gone does: the file changed at the same length while the
// server dropped the date (or sends only an ETag now) comes whole as the new
// version; the same date still sent resumes.
TEST(TransferChange, AHeldDateTheServerNoLongerSendsVouchesForNothing) {
  constexpr std::uint64_t kDone = kFileBytes / 2;
  const char* const kDay = "Mon, 07 Dec 2026 10:00:00 GMT";
  const char* const kServed = "Tue, 15 Dec 2026 10:00:00 GMT";
  const Validators date_only{{}, {}, kDay};
  struct Case {
    const char* name;
    json now;             // the headers of the file the server holds now
    std::uint64_t shift;  // of the version that must arrive
    std::uint64_t lowest; // first byte asked for: kDone when resumed
  };
  const Case cases[] = {
      {"the same date", {{"Last-Modified", kDay}, {"Date", kServed}}, 0, kDone},
      {"no date now", {{"Date", kServed}}, kNewShift, 0},
      // The probe's byte of the new version is kept: its ETag ties it to the rest.
      {"an ETag now, no date", {{"ETag", "\"v2\""}, {"Date", kServed}}, kNewShift, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", file_version(kFileBytes, c.shift, c.now)}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    leave_done_state(dest, server.url("/f"), kDone, date_only);
    const DownloadOutcome out = resume_once(request_to(server.url("/f"), dest));
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_TRUE(test::read_file(dest) == TestServer::generated(c.shift, kFileBytes));
    EXPECT_EQ(lowest_range_start(server), c.lowest);
  }
}

// One ETag whose answers send it in other forms (quoted, unquoted, weak) is
// one version: the cut answers are taken up where they ended, and the
// transfer never starts over nor fails as a changed file.
TEST(TransferChange, OneTagInOtherFormsIsOneVersion) {
  const char* const forms[] = {"\"abc\"", "abc", "W/\"abc\""};
  // Probed in a form that is no validator: no If-Range, whose text a server
  // compares as it is, comes into play.
  for (const char* probe_form : {forms[1], forms[2]}) {
    SCOPED_TRACE(probe_form);
    json answers = json::array({file_version(kFileBytes, 0, {{"ETag", probe_form}})});
    for (int i = 0; i < 6; ++i) {
      json cut = file_version(kFileBytes, 0, {{"ETag", forms[i % 3]}});
      cut["reset_after"] = 70000;
      answers.push_back(cut);
    }
    answers.push_back(file_version(kFileBytes, 0, {{"ETag", forms[1]}}));
    TestServer server(json{{"routes", {{"/f", answers}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dest), sink);
    const DownloadOutcome& out = outcome_of(run);
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_TRUE(test::read_file(dest) == TestServer::generated(0, kFileBytes));
    // A start-over asks for the whole file without Range.
    for (const auto& r : server.requests_for("/f")) EXPECT_TRUE(r.header("range")) << r.seq;
  }
}

// A 200 that states another length of the file under the transfer's own ETag
// is the server contradicting itself, not a new version: the transfer fails
// as a file of the wrong size (exit 3) instead of taking the shorter length,
// and nothing reaches the destination.
TEST(TransferChange, AnotherLengthUnderTheSameETagFails) {
  const json tagged = {{"ETag", "\"v1\""}};
  const json plain_file = {{"body_size", kFileBytes}, {"headers", tagged}};
  json shorter = plain_file;
  shorter["plain_get"] = {{"body_size", kFileBytes}, {"headers", tagged},
                          {"content_length", std::to_string(kFileBytes - 1000)},
                          {"body_bytes", kFileBytes - 1000}};
  json range_as_200 = file_version(kFileBytes, 0, tagged);
  range_as_200["range_status"] = 200;
  struct Case {
    const char* name;
    json answers;         // of /f, the probe's first
    std::uint32_t connections;
    const char* error;    // the text's start; it ends " of 300000 bytes"
  };
  const Case cases[] = {
      {"one stream, its 200s 1000 bytes short", shorter, 1,
       "verification failed: size mismatch: 299000"},
      {"ranges answered 200 with the range's body",
       json::array({file_version(kFileBytes, 0, tagged), range_as_200}), 4,
       "verification failed: size mismatch: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", c.answers}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dest, c.connections), sink);
    const DownloadOutcome& out = outcome_of(run);
    EXPECT_FALSE(out.ok);
    const std::string error = out.error.value_or("");
    EXPECT_TRUE(error.starts_with(c.error) && error.ends_with(" of 300000 bytes")) << error;
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_LE(server.requests_for("/f").size(), 2u + c.connections);
  }
}

// A resumed transfer whose last row lies past the end of the file as it is
// now (it shrank): the 416 that names the new total is another version, asked
// for whole, and the transfer starts over with it.
TEST(TransferChange, RangePastTheEndOfAShrunkFileStartsOver) {
  constexpr std::uint64_t kShrunk = kFileBytes - kFileBytes / 10;
  constexpr std::uint64_t kDone = kFileBytes - 1000;
  struct Case {
    const char* name;
    json v1, v2;  // headers
    Validators saved;
  };
  const Case cases[] = {
      {"strong ETag", {{"ETag", "\"v1\""}}, {{"ETag", "\"v2\""}}, Validators{"\"v1\"", "127.0.0.1", {}}},
      {"no validator", json::object(), json::object(), Validators{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", json::array({file_version(kFileBytes, 0, c.v1),
                                                           file_version(kShrunk, kNewShift, c.v2)})}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    leave_done_state(dest, server.url("/f"), kDone, c.saved);
    const DownloadOutcome out = resume_once(request_to(server.url("/f"), dest, 1));
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_TRUE(test::read_file(dest) == TestServer::generated(kNewShift, kShrunk));
    // The probe, the 416, the whole file.
    EXPECT_EQ(server.requests_for("/f").size(), 3u);
  }
}

}  // namespace
}  // namespace korvel
