// Which connections a recycle queues: the idle ones and those slow beside the
// others; every one once the transfer went four times as fast as they go
// together now and went over its last seconds; none when they are alike and
// the transfer never went faster.
// When a row is asked for twice: a head left waiting goes to another
// connection only once a later request was answered before it, and a row
// still delivering is asked again only where the second answer would end it
// sooner, and split only while the link has room for another request and
// never while the holder's answer is still on its way. A recycle replaces
// nothing while the connections fill the link, and a replacement on a full
// link pays only by outrunning the connections beside it.
#include "engine/request_pays.h"
#include "engine/shared_transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/runtime.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr double kKB = 1000.0;

// Worker `id` streaming for ten seconds, at `rate` bytes per second over the
// last second.
void streaming(SharedTransfer& t, std::uint32_t id, double rate, SteadyTime now) {
  WorkerActivity& a = worker_activity(t, id);
  a.stage = WorkerActivity::Stage::Streaming;
  a.began = now - 10s;
  a.half = now - 1s;
  a.moved = now - 10ms;
  a.bytes_now = static_cast<std::uint64_t>(rate);
}

// Workers 0, 1, ... streaming at `rates`.
void all_streaming(SharedTransfer& t, const std::vector<double>& rates, SteadyTime now) {
  for (std::uint32_t id = 0; id < rates.size(); ++id) streaming(t, id, rates[id], now);
}

TEST(RecycleCandidates, SlowBesideTheOthersOrAllOnceTheTransferFell) {
  const struct {
    const char* name;
    std::vector<double> rates;  // of workers 0, 1, 2
    std::uint64_t best_speed;   // the transfer's best
    std::vector<std::uint32_t> queued;
  } cases[] = {
      // A connection throttled beside two others still fast from their start.
      {"one slow, never faster", {600 * kKB, 100 * kKB, 500 * kKB}, 1500 * 1000, {1}},
      // Answers throttled after their first bytes: the transfer once went far
      // faster; the two still fast now are throttled a moment later.
      {"one slow, once far faster", {600 * kKB, 100 * kKB, 500 * kKB}, 40 * 1000 * 1000, {1, 2, 0}},
      // A link of the user's own: alike, and never much faster together.
      {"alike, never faster", {80 * kKB, 80 * kKB, 80 * kKB}, 300 * 1000, {}},
      {"alike, once far faster", {80 * kKB, 80 * kKB, 80 * kKB}, 40 * 1000 * 1000, {0, 1, 2}},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    t.best_speed = c.best_speed;
    all_streaming(t, c.rates, now);
    const RecycleCandidates found = recycle_candidates(t, {0, 1, 2}, now);
    EXPECT_EQ(found.ids, c.queued);
    EXPECT_FALSE(found.none_delivering);
  }
}

// One connection slow beside two others (worker 1, at 100 kB/s) holds a row
// with `open` bytes left; a request's first byte comes `first_byte` after
// it. A recycle queues it only where a replacement asking the row again
// would end it sooner, even at four times its rate, so that a recycle's
// reason names only the connections it replaces.
TEST(RecycleCandidates, OnlyWhereAskingTheRowAgainPays) {
  const struct {
    const char* name;
    std::uint64_t open;
    std::chrono::milliseconds first_byte;
    std::uint64_t best_speed;  // the transfer's best
    std::vector<std::uint32_t> queued;
  } cases[] = {
      {"a long row, first bytes at once", 8 * 1000 * 1000, 1ms, 1500 * 1000, {1}},
      // The holder ends its 100 kB in 1 s; a second answer's first byte
      // comes in 4 s (a slow link's full queue).
      {"a short row behind a full queue", 100 * 1000, 4000ms, 1500 * 1000, {}},
      // The holder ends its 4 MB in 40 s; a second answer in 4 + 10 s.
      {"a long row behind a full queue", 4 * 1000 * 1000, 4000ms, 1500 * 1000, {1}},
      // The transfer once went far faster: every connection is suspect, but
      // the short row still is not asked again.
      {"a short row, the transfer fell", 100 * 1000, 4000ms, 40 * 1000 * 1000, {2, 0}},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    t.best_speed = c.best_speed;
    t.pacing.head_came(c.first_byte);
    t.segments.total_size = c.open;
    t.segments.rows = {Segment{true, 1, now - 10s, 0, 0, 0, c.open, true}};
    all_streaming(t, {600 * kKB, 100 * kKB, 500 * kKB}, now);
    EXPECT_EQ(recycle_candidates(t, {0, 1, 2}, now).ids, c.queued);
  }
}

// Worker `id` sent its request at `asked` and its head came at `head` (never
// when nullopt: it is still waiting).
void asked(SharedTransfer& t, std::uint32_t id, SteadyTime asked, std::optional<SteadyTime> head) {
  WorkerActivity& a = worker_activity(t, id);
  a.awaiting_head(asked, "http://example.test/f");
  if (head) a.head(*head);
}

// Two rows: worker 0 holds the first and waits for the head of its request;
// worker 1 held the second and is free.
TEST(UnansweredRow, GoesToAnotherConnectionOnlyOnceOvertaken) {
  const struct {
    const char* name;
    bool later_answered;  // a request sent after worker 0's had its head
    bool released;
  } cases[] = {
      // A server that leaves a connection in its queue answers the others.
      {"a later request answered first", true, true},
      // A slow link's full queue: every head is late, in the order sent; the
      // row asked again would wait as long, and the first answer's bytes
      // already on the way would come twice.
      {"every later request waits too", false, false},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    t.segments.total_size = 2 * 1024 * 1024;
    t.segments.rows = {Segment{true, 0, now - 5s, 0, 0, 0, 1024 * 1024, false},
                       Segment{false, 1, now - 9s, 1024 * 1024, 2 * 1024 * 1024, 2 * 1024 * 1024,
                               2 * 1024 * 1024, false}};
    asked(t, 0, now - 5s, std::nullopt);
    asked(t, 1, now - 4s, c.later_answered ? std::optional<SteadyTime>(now - 3s) : std::nullopt);
    if (!c.later_answered) worker_activity(t, 1).stage = WorkerActivity::Stage::Between;
    EXPECT_EQ(release_unanswered_row(t, 1, 1s, now), c.released);
    EXPECT_EQ(t.segments.rows[0].held, !c.released);
  }
}

TEST(SecondRequest, PaysOnlyWhereItWouldEndTheRowSooner) {
  const struct {
    const char* name;
    double rate;             // the holder's, bytes per second
    std::uint64_t open;      // bytes left in its row
    std::chrono::milliseconds latency;  // of a head
    bool pays;
  } cases[] = {
      {"holder idle", 0.0, 100 * 1000, 4000ms, true},
      {"loopback, a long row", 200 * kKB, 8 * 1000 * 1000, 1ms, true},
      // 2 Mbit/s shared by a few connections behind a full queue: the holder
      // ends its 100 kB in 2 s; a second answer's first byte comes in 4 s.
      {"slow link's queue, a short row", 50 * kKB, 100 * 1000, 4000ms, false},
      {"slow link's queue, a long row", 50 * kKB, 4 * 1000 * 1000, 4000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(second_request_pays(c.rate, c.open, c.latency), c.pays);
  }
}

// Worker 0 holds a row of `bytes` at its start, streaming at `holder_rate`
// (0: it delivers nothing); worker 1, free, streamed at `asker_rate`. A
// request's first byte comes `first_byte` after it. By default a long row,
// its holder slow and the free worker far faster.
struct HeldRow {
  std::uint64_t bytes = 4 * 1000 * 1000;
  double holder_rate = 15 * kKB;
  double asker_rate = 150 * kKB;
  std::chrono::milliseconds first_byte = 100ms;
};

void one_row_held_beside_a_free_worker(SharedTransfer& t, SteadyTime now, const HeldRow& held = {}) {
  t.pacing.head_came(held.first_byte);
  t.segments.total_size = held.bytes;
  t.segments.rows = {Segment{true, 0, now - 10s, 0, 0, 0, held.bytes, true}};
  if (held.holder_rate > 0.0) streaming(t, 0, held.holder_rate, now);
  streaming(t, 1, held.asker_rate, now);
  worker_activity(t, 1).stage = WorkerActivity::Stage::Between;
}

// Whether the free worker 1 gets a split of the held row.
bool free_worker_splits(SharedTransfer& t, SteadyTime now) {
  const SplitPays pays = [&](const Segment& row) { return split_pays(t, 1, row, now); };
  return acquire_segment(t.segments, 1, now, pays).has_value();
}

// Worker 0 holds a row of 240 kB at its start; worker 1 is free and asks for
// work. Heads take 4 s (a slow link's full queue).
TEST(SplitPays, ARowStillDeliveringIsSplitOnlyWhereTheHalfEndsSooner) {
  const struct {
    const char* name;
    double holder_rate;  // 0: the holder delivers nothing
    double asker_rate;
    bool split;
  } cases[] = {
      // The holder ends its row in 16 s; the asker its half in 4 + 8 s.
      {"alike connections, a long row", 15 * kKB, 15 * kKB, true},
      // The holder ends its row in 4 s; the asker would need 4 + 2 s.
      {"alike connections, a short row", 60 * kKB, 60 * kKB, false},
      // The holder ends its row in 8 s; a faster asker its half in 4 + 0.8 s.
      {"a faster asker", 30 * kKB, 150 * kKB, true},
      {"the holder delivers nothing", 0.0, 15 * kKB, true},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    one_row_held_beside_a_free_worker(t, now, {240 * 1000, c.holder_rate, c.asker_rate, 4s});
    EXPECT_EQ(free_worker_splits(t, now), c.split);
  }
}

// The coordinator's ticks, one a second up to `now`, the transfer having
// committed `totals[i]` bytes in the i-th second.
void ticked(SharedTransfer& t, const std::vector<double>& totals, SteadyTime now) {
  SteadyTime at = now - std::chrono::seconds(totals.size());
  note_link_tick(t, at);
  for (double total : totals) {
    t.downloaded += static_cast<std::uint64_t>(total);
    at += 1s;
    note_link_tick(t, at);
  }
}

// Worker 0 holds a row of 4 MB at its start, worker 1 is free and far faster:
// splitting would end the row sooner were the link not full.
TEST(SplitPays, NotWhileTheConnectionsLeftFillTheLink) {
  const struct {
    const char* name;
    std::vector<double> totals;  // the transfer's, second by second
    bool split;
    bool holder_waits = false;  // worker 0 brought nothing lately
    std::chrono::milliseconds first_byte = 100ms;
    std::optional<std::chrono::milliseconds> quickest = std::nullopt;  // an earlier head's wait
  } cases[] = {
      // First bytes come at once: a cut wastes next to nothing, and the
      // connections may well be held to their own rates.
      {"the total holds, first bytes at once", {250 * kKB, 250 * kKB, 250 * kKB, 250 * kKB, 250 * kKB},
       true, false, 10ms},
      // A shared link: the connections left take what the ended one had.
      {"the total holds", {250 * kKB, 250 * kKB, 250 * kKB, 250 * kKB, 250 * kKB}, false},
      // A token burst at the start is no measure of what the link carries.
      {"after a burst", {1000 * kKB, 400 * kKB, 250 * kKB, 250 * kKB, 240 * kKB}, false},
      // Every connection held to its own rate: the total falls as they end.
      {"the total fell", {2000 * kKB, 2000 * kKB, 2000 * kKB, 1400 * kKB, 1400 * kKB}, true},
      // Too soon to tell: the half ends sooner, as before.
      {"two seconds in", {250 * kKB, 250 * kKB}, true},
      // Before the totals tell, the heads do: a head that waited well beyond
      // the quickest came behind a queue, which only a full link builds (the
      // first head on a connection already open, the next one behind the
      // bytes of fifteen others).
      {"two seconds in, a head behind a queue", {250 * kKB, 250 * kKB}, false, false, 458ms, 1ms},
      {"two seconds in, heads a little apart", {250 * kKB, 250 * kKB}, true, false, 40ms, 1ms},
      {"a head behind a queue, the total fell", {2000 * kKB, 2000 * kKB, 2000 * kKB, 1400 * kKB, 1400 * kKB},
       true, false, 458ms, 1ms},
      // A connection behind a full queue may bring nothing for a while, its
      // bytes still on the way; the others carry the link meanwhile.
      {"the total holds, the holder waits", {250 * kKB, 250 * kKB, 250 * kKB, 250 * kKB}, false, true},
      {"the total fell, the holder waits", {250 * kKB, 250 * kKB, 250 * kKB, 100 * kKB}, true, true},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    ticked(t, c.totals, now);
    if (c.quickest) t.pacing.head_came(*c.quickest);
    one_row_held_beside_a_free_worker(t, now, {.first_byte = c.first_byte});
    if (c.holder_waits) worker_activity(t, 0).moved = now - 5s;
    EXPECT_EQ(free_worker_splits(t, now), c.split);
  }
}

// Worker 0 holds the last 80 KB of a row, from the mirror; worker 1 is free,
// its last request to the typed URL. Whether it takes the row over.
TEST(TakeoverPays, AFreeConnectionTakesASlowHoldersPieceWhereItEndsItSooner) {
  const struct {
    const char* name;
    double holder_rate;      // worker 0's recent rate
    double own_rate;         // worker 1's window rate
    double url_speed;        // of worker 1's URL; 0: never measured
    std::chrono::milliseconds first_byte;
    std::vector<double> totals;  // the transfer's, second by second
    bool holder_waits;       // worker 0 brought nothing lately
    bool taken;
  } cases[] = {
      // A short row brought fast reads slow over its window; its URL's
      // speed says what the free connection goes.
      {"a fast URL, a short row just brought", 250 * kKB, 120 * kKB, 50000 * kKB, 1ms, {}, false, true},
      {"a fast connection", 250 * kKB, 5000 * kKB, 0, 1ms, {}, false, true},
      {"nothing known beyond the short row", 250 * kKB, 120 * kKB, 0, 1ms, {}, false, false},
      {"alike", 250 * kKB, 120 * kKB, 600 * kKB, 1ms, {}, false, false},
      // The holder ends in 8 s; the first byte alone would take 10 s.
      {"a first byte too far", 10 * kKB, 120 * kKB, 50000 * kKB, 10000ms, {}, false, false},
      {"a full link", 250 * kKB, 120 * kKB, 50000 * kKB, 100ms,
       {2000 * kKB, 2000 * kKB, 2000 * kKB, 2000 * kKB, 2000 * kKB}, false, false},
      {"a holder that brings nothing", 250 * kKB, 120 * kKB, 50000 * kKB, 1ms, {}, true, false},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    t.uri_pool = std::make_shared<UriPool>(std::vector<std::string>{"http://typed/f", "http://mirror/f"});
    if (c.url_speed > 0.0) {
      constexpr std::uint64_t kBrought = 2 << 20;
      const auto span = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * kBrought / c.url_speed));
      t.uri_pool->note_delivered("http://typed/f", kBrought, span, now);
    }
    if (!c.totals.empty()) ticked(t, c.totals, now);
    t.pacing.head_came(c.first_byte);
    t.segments.total_size = 100 * 1000;
    t.segments.rows = {Segment{true, 0, now - 10s, 0, 20 * 1000, 20 * 1000, 100 * 1000, true}};
    streaming(t, 0, c.holder_rate, now);
    worker_activity(t, 0).uri = "http://mirror/f";
    if (c.holder_waits) worker_activity(t, 0).moved = now - 5s;
    streaming(t, 1, c.own_rate, now);
    worker_activity(t, 1).stage = WorkerActivity::Stage::Between;
    worker_activity(t, 1).uri = "http://typed/f";
    EXPECT_EQ(takeover_pays(t, 1, t.segments.rows[0], now), c.taken);
    EXPECT_FALSE(takeover_pays(t, 0, t.segments.rows[0], now)) << "its own row";
  }
}

// Worker 0 holds a row of 4 MB and waits for its head; worker 1 is free.
// An answer on its way comes first whatever is asked after it; one the
// server leaves waiting, or that is late beyond what a queue explains, does
// not.
TEST(SplitPays, NotWhileTheHoldersAnswerIsOnItsWay) {
  const struct {
    const char* name;
    std::chrono::milliseconds asked;  // worker 0's request, this long ago
    bool overtaken;  // a request sent after it was answered first
    bool split;
  } cases[] = {
      {"asked 300 ms ago", 300ms, false, false},
      {"asked 300 ms ago, overtaken", 300ms, true, true},
      {"asked 3 s ago", 3000ms, false, true},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    t.pacing.head_came(10ms);
    t.segments.total_size = 4 * 1000 * 1000;
    t.segments.rows = {Segment{true, 0, now - c.asked, 0, 0, 0, 4 * 1000 * 1000, false}};
    worker_activity(t, 0).awaiting_head(now - c.asked, "http://a/f");
    if (c.overtaken) {
      WorkerActivity& later = worker_activity(t, 2);
      later.awaiting_head(now - 100ms, "http://a/f");
      later.head(now - 50ms);
    }
    EXPECT_EQ(free_worker_splits(t, now), c.split);
  }
}

// A verdict on a replacement, given `ago`.
struct Judged {
  std::chrono::seconds ago;
  bool paid;
};

// Three connections, one slow beside the others, and a transfer that once
// went far faster (a token burst at its start): while the link is full, a
// recycle replaces nothing once a replacement brought no more lately.
TEST(RecycleCandidates, NoneWhileTheConnectionsFillTheLink) {
  const std::vector<double> holds{1000 * kKB, 400 * kKB, 250 * kKB, 250 * kKB, 250 * kKB};
  const std::vector<double> fell{1000 * kKB, 1000 * kKB, 1000 * kKB, 1000 * kKB, 250 * kKB};
  const std::vector<std::uint32_t> all{1, 2, 0};
  const struct {
    const char* name;
    std::vector<double> totals;  // the transfer's, second by second
    std::optional<Judged> verdict;  // on the last replacement
    std::vector<std::uint32_t> queued;
    std::chrono::milliseconds first_byte = 100ms;  // a request's wait for it
  } cases[] = {
      {"the total holds, a replacement brought no more", holds,
       Judged{5s, false}, {}},
      {"the total holds, a replacement brought no more, first bytes at once", holds,
       Judged{5s, false}, all, 10ms},
      // Answers throttled after their first bytes hold the total at the
      // throttled rate too: one replacement tells.
      {"the total holds, no replacement judged yet", holds, std::nullopt, all},
      {"the total holds, a replacement paid", holds, Judged{5s, true}, all},
      {"the total holds, the verdict is old", holds, Judged{15s, false}, all},
      {"the total fell", fell, Judged{5s, false}, all},
      {"two seconds in", {1000 * kKB, 250 * kKB}, Judged{5s, false}, all},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    t.best_speed = 10 * 1000 * 1000;
    t.pacing.head_came(c.first_byte);
    ticked(t, c.totals, now);
    if (c.verdict) t.last_verdict = SharedTransfer::Verdict{now - c.verdict->ago, c.verdict->paid};
    all_streaming(t, {150 * kKB, 20 * kKB, 80 * kKB}, now);
    EXPECT_EQ(recycle_candidates(t, {0, 1, 2}, now).ids, c.queued);
  }
}

// One connection carrying the whole link, its rate of the moment beside the
// transfer's best of a moment (a queue let a few packets through at once):
// it is replaced only when the link's total fell as far over its last two
// seconds too.
TEST(RecycleCandidates, AFallIsOneThatLasts) {
  const struct {
    const char* name;
    std::vector<double> totals;  // the transfer's, second by second
    std::uint64_t best_speed;    // the transfer's best of a moment
    std::vector<std::uint32_t> queued;
  } cases[] = {
      // A loss stalls the connection for a moment; the link carried its rate.
      {"a dip of a moment", {250 * kKB, 250 * kKB, 250 * kKB, 250 * kKB}, 600 * 1000, {}},
      // Every answer throttled after its first bytes.
      {"the link fell", {2000 * kKB, 2000 * kKB, 100 * kKB, 100 * kKB}, 2400 * 1000, {0}},
      // Too soon to tell a dip from a fall: the moment decides, as before.
      {"two seconds in", {250 * kKB}, 600 * 1000, {0}},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    ticked(t, c.totals, now);
    t.best_speed = c.best_speed;
    streaming(t, 0, 50 * kKB, now);
    EXPECT_EQ(recycle_candidates(t, {0}, now).ids, c.queued);
  }
}

// The row held beside a free worker; the total holds. A replacement that
// paid lately shows the link has room.
TEST(SplitPays, AgainOnceAReplacementPaid) {
  const struct {
    const char* name;
    std::optional<Judged> verdict;  // on the last replacement
    bool split;
  } cases[] = {
      {"no verdict", std::nullopt, false},
      {"paid 5 s ago", Judged{5s, true}, true},
      {"paid 15 s ago", Judged{15s, true}, false},
      {"brought no more 5 s ago", Judged{5s, false}, false},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    ticked(t, {250 * kKB, 250 * kKB, 250 * kKB, 250 * kKB}, now);
    if (c.verdict) t.last_verdict = SharedTransfer::Verdict{now - c.verdict->ago, c.verdict->paid};
    one_row_held_beside_a_free_worker(t, now);
    EXPECT_EQ(free_worker_splits(t, now), c.split);
  }
}

// A replacement, worker 6, streaming beside six connections. It pays by
// bringing four times the rate of the connection it replaced; where the link
// was full when it started, four times what the connections beside it bring
// as well: on a link they share, the connection replaced was slow for a
// moment only, and any fresh one takes its share from the others.
TEST(ReplacementPaid, OnAFullLinkOnlyByOutrunningTheConnectionsBesideIt) {
  constexpr double kOthers = 15 * kKB;  // each of the six beside it
  const struct {
    const char* name;
    bool link_full;
    double replaced;  // the rate of the connection it replaced
    double fresh;     // the replacement's
    bool paid;
  } cases[] = {
      {"room: beside an idle connection replaced", false, 0.0, 5 * kKB, true},
      {"full link: its share, beside an idle one replaced", true, 0.0, 5 * kKB, false},
      {"full link: its share, four times the one replaced", true, 4 * kKB, 16 * kKB, false},
      {"full link: the others throttled, the fresh one fast", true, 4 * kKB, 200 * kKB, true},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    all_streaming(t, std::vector<double>(6, kOthers), now);
    streaming(t, 6, c.fresh, now);
    EXPECT_EQ(replacement_paid(t, 6, c.replaced, c.link_full, now), c.paid);
  }
}

}  // namespace
}  // namespace korvel
