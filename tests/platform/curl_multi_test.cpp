#include "platform/curl_multi.h"

#include <gtest/gtest.h>

#include <set>

#include "support/malformed_heads.h"
#include "support/test_server.h"
#include "support/with_timeout.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::TestServer;
using json = nlohmann::json;

void set_url(HttpTransfer& t, const std::string& url) { curl_easy_setopt(t.easy(), CURLOPT_URL, url.c_str()); }

// Collects the body into a string.
struct Sink {
  std::string data;
  void attach(HttpTransfer& t) {
    t.on_body = [this](const char* p, std::size_t n) {
      data.append(p, n);
      return n;
    };
  }
};

TEST(CurlMulti, WholeTransferDeliversHeadAndBody) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 300000}, {"headers", {{"X-Test", " padded "}}}}}}}});
  Runtime rt;
  HttpTransfer t;
  set_url(t, server.url("/f"));
  Sink sink;
  sink.attach(t);
  int heads = 0;
  t.on_head = [&](const HttpHead&) {
    ++heads;
    return HeadAction::Continue;
  };
  TransferEnd end = rt.block_on(perform(t));
  ASSERT_TRUE(end.ok()) << end.error;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(t.head().status, 200);
  EXPECT_EQ(t.head().url, server.url("/f"));
  ASSERT_NE(find_header(t.head().headers, "X-TEST"), nullptr);
  EXPECT_EQ(*find_header(t.head().headers, "x-test"), "padded");
  EXPECT_EQ(sink.data, TestServer::generated(0, 300000));
  EXPECT_EQ(t.body_bytes(), 300000u);

  // The same transfer object can run again.
  sink.data.clear();
  end = rt.block_on(perform(t));
  ASSERT_TRUE(end.ok()) << end.error;
  EXPECT_EQ(sink.data.size(), 300000u);
}

TEST(CurlMulti, HeadersComeFromTheFinalResponseOnly) {
  TestServer server(json{{"routes",
                      {{"/a", {{"redirect", "/b"}, {"headers", {{"X-Hop", "a"}, {"ETag", "\"first\""}}}}},
                       {"/b", {{"body", "ok"}, {"headers", {{"X-Final", "b"}}},
                               {"interim", json::array({json::array({103, {{"X-Early", "1"}}})})}}}}}});
  Runtime rt;
  HttpTransfer t;
  t.follow_redirects(10);
  set_url(t, server.url("/a"));
  Sink sink;
  sink.attach(t);
  std::vector<long> heads;
  t.on_head = [&](const HttpHead& h) {
    heads.push_back(h.status);
    return HeadAction::Continue;
  };
  TransferEnd end = rt.block_on(perform(t));
  ASSERT_TRUE(end.ok()) << end.error;
  EXPECT_EQ(heads, std::vector<long>{200});
  EXPECT_EQ(t.head().url, server.url("/b"));
  EXPECT_EQ(find_header(t.head().headers, "x-hop"), nullptr);
  EXPECT_EQ(find_header(t.head().headers, "etag"), nullptr);
  EXPECT_EQ(find_header(t.head().headers, "x-early"), nullptr);
  ASSERT_NE(find_header(t.head().headers, "x-final"), nullptr);
  EXPECT_EQ(sink.data, "ok");
}

// libcurl follows redirects to HTTP and HTTPS only, and none once following
// is turned off again: the redirect's own head is then the answer.
TEST(CurlMulti, RedirectsAreFollowedOverHttpOnlyAndOnlyWhileAsked) {
  TestServer server(json{{"routes", {{"/to-ftp", {{"redirect", "ftp://127.0.0.1:9/f"}}}}}});
  Runtime rt;
  HttpTransfer t;
  t.follow_redirects(10);
  set_url(t, server.url("/to-ftp"));
  TransferEnd end = rt.block_on(perform(t));
  EXPECT_EQ(end.code, CURLE_UNSUPPORTED_PROTOCOL) << end.error;

  t.follow_redirects(0);
  end = rt.block_on(perform(t));
  ASSERT_TRUE(end.ok()) << end.error;
  EXPECT_EQ(t.head().status, 302);
}

TEST(CurlMulti, HeadOnlyReturnsWithoutReadingAHugeBody) {
  TestServer server(json{{"routes",
                      {{"/huge", {{"body_size", 50'000'000'000LL}}},
                       {"/stall", {{"body_size", 10}, {"stall_after_headers", 60}}}}}});
  Runtime rt;
  for (const char* path : {"/huge", "/stall"}) {
    HttpTransfer t;
    set_url(t, server.url(path));
    std::uint64_t body_calls = 0;
    t.on_body = [&](const char*, std::size_t n) {
      ++body_calls;
      return n;
    };
    t.on_head = [](const HttpHead&) { return HeadAction::Stop; };
    auto start = std::chrono::steady_clock::now();
    auto end = rt.block_on(with_timeout(perform(t), 20s));
    ASSERT_TRUE(end.has_value()) << path;
    EXPECT_TRUE(end->ok()) << end->error;
    EXPECT_TRUE(end->stopped_at_head);
    EXPECT_EQ(body_calls, 0u);
    EXPECT_EQ(t.head().status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << path;
  }
}

// A transfer run on `t` from `url` brings the body "fine".
void expect_fine_from(Runtime& rt, HttpTransfer& t, const std::string& url) {
  set_url(t, url);
  Sink sink;
  sink.attach(t);
  auto end = rt.block_on(perform(t));
  ASSERT_TRUE(end.ok()) << end.error;
  EXPECT_EQ(sink.data, "fine");
}

TEST(CurlMulti, CancellationRemovesTheTransfer) {
  TestServer server(json{{"routes", {{"/stall", {{"delay_headers", 60}}}, {"/ok", {{"body", "fine"}}}}}});
  Runtime rt;
  HttpTransfer t;
  set_url(t, server.url("/stall"));
  auto start = std::chrono::steady_clock::now();
  auto end = rt.block_on(with_timeout(perform(t), 200ms));
  EXPECT_FALSE(end.has_value());
  EXPECT_FALSE(t.active());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The handle is usable again afterwards.
  expect_fine_from(rt, t, server.url("/ok"));
}

// The exchange's end as perform() reports a cancellation: operation_aborted.
bool ended_aborted(Runtime& rt, HttpTransfer& t) {
  try {
    rt.block_on(perform(t));
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
  return false;
}

// A watch is looked at when the exchange starts and whenever the time it
// returned has come; giving up ends the exchange as a cancellation does, at
// once or later.
TEST(CurlMulti, AWatchGivingUpEndsTheExchangeAsACancellation) {
  TestServer server(json{{"routes", {{"/stall", {{"delay_headers", 60}}}, {"/ok", {{"body", "fine"}}}}}});
  for (int last_look : {1, 3}) {
    SCOPED_TRACE(last_look);
    Runtime rt;
    HttpTransfer t;
    set_url(t, server.url("/stall"));
    int looks = 0;
    t.on_watch = [&]() -> std::optional<SteadyTime> {
      if (++looks == last_look) return std::nullopt;
      return std::chrono::steady_clock::now() + 20ms;
    };
    EXPECT_TRUE(ended_aborted(rt, t));
    EXPECT_EQ(looks, last_look);
    EXPECT_FALSE(t.active());

    // The handle is usable again; a watch that never gives up changes nothing.
    t.on_watch = [] { return std::optional<SteadyTime>(SteadyTime::max()); };
    expect_fine_from(rt, t, server.url("/ok"));
  }
}

// perform_quiet() returns nullopt where perform() throws operation_aborted:
// the awaiting coroutine cancelled while the exchange waits, or the watch
// giving the exchange up. A coroutine that goes on when cancelled and calls
// it once cancelled asks nothing at all.
TEST(CurlMulti, AQuietExchangeEndsCancelledWithoutAThrow) {
  TestServer server(json{{"routes", {{"/stall", {{"delay_headers", 60}}}, {"/ok", {{"body", "fine"}}}}}});
  enum class Stop { Cancel, Watch, CancelledBefore };
  for (Stop stop : {Stop::Cancel, Stop::Watch, Stop::CancelledBefore}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Runtime rt;
    HttpTransfer t;
    set_url(t, server.url(stop == Stop::CancelledBefore ? "/ok" : "/stall"));
    if (stop == Stop::Watch) {
      t.on_watch = [looks = 0]() mutable -> std::optional<SteadyTime> {
        if (++looks == 2) return std::nullopt;
        return std::chrono::steady_clock::now() + 20ms;
      };
    }
    bool ended = false;
    std::exception_ptr thrown;
    std::optional<TransferEnd> end;
    asio::cancellation_signal signal;
    auto quiet = [](HttpTransfer& t, bool wait_first) -> Task<std::optional<TransferEnd>> {
      co_await asio::this_coro::throw_if_cancelled(false);
      if (wait_first) co_await slept_for(60s);  // ends cancelled
      std::optional<TransferEnd> r = co_await perform_quiet(t);
      co_return r;
    };
    asio::co_spawn(rt.executor(), quiet(t, stop == Stop::CancelledBefore),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<TransferEnd> r) {
                     ended = true;
                     thrown = e;
                     end = std::move(r);
                   }));
    rt.block_on([](asio::cancellation_signal& signal, bool cancel) -> Task<void> {
      co_await sleep_for(200ms);  // the request is under way, or the watch gave it up
      if (cancel) signal.emit(asio::cancellation_type::terminal);
      co_await sleep_for(200ms);
    }(signal, stop != Stop::Watch));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(thrown);
    EXPECT_FALSE(end.has_value());
    EXPECT_FALSE(t.active());
    if (stop == Stop::CancelledBefore) EXPECT_TRUE(server.requests_for("/ok").empty());
  }
}

// Transfers share one timer for their watches: a time earlier than the one
// the timer is set for is still kept.
TEST(CurlMulti, AnEarlierSteadyTimeComesFirst) {
  TestServer server(json{{"routes", {{"/stall", {{"delay_headers", 60}}}}}});
  Runtime rt;
  std::vector<char> given_up;
  rt.block_on([](const TestServer& server, std::vector<char>& given_up) -> Task<void> {
    TaskGroup<bool> group(co_await asio::this_coro::executor);
    for (auto [name, wait] : {std::pair{'A', 400ms}, std::pair{'B', 50ms}}) {
      group.spawn([](std::string url, char name, std::chrono::milliseconds wait,
                     std::vector<char>& given_up) -> Task<bool> {
        HttpTransfer t;
        set_url(t, url);
        const SteadyTime until = std::chrono::steady_clock::now() + wait;
        t.on_watch = [&]() -> std::optional<SteadyTime> {
          if (std::chrono::steady_clock::now() < until) return until;
          given_up.push_back(name);
          return std::nullopt;
        };
        try {
          co_await perform(t);
        } catch (const asio::system_error&) {
        }
        co_return true;
      }(server.url("/stall"), name, wait, given_up));
    }
    while (group.pending() > 0) co_await group.next();
  }(server, given_up));
  EXPECT_EQ(given_up, (std::vector<char>{'B', 'A'}));
}

// recheck() from inside libcurl's callbacks has the watch looked at soon,
// whatever time it returned.
TEST(CurlMulti, RecheckHasTheWatchLookedAtAgain) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 2'000'000}, {"rate", 1'000'000}}}}}});
  Runtime rt;
  HttpTransfer t;
  set_url(t, server.url("/f"));
  int looks = 0;
  t.on_watch = [&]() -> std::optional<SteadyTime> {
    if (++looks == 2) return std::nullopt;
    return SteadyTime::max();
  };
  t.on_body = [&](const char*, std::size_t n) {
    t.recheck();
    return n;
  };
  EXPECT_TRUE(ended_aborted(rt, t));
  EXPECT_EQ(looks, 2);
}

TEST(CurlMulti, PauseFromTheSinkStopsDeliveryUntilResumed) {
  const std::uint64_t size = 2'000'000;
  TestServer server(json{{"routes", {{"/f", {{"body_size", size}}}}}});
  Runtime rt;
  HttpTransfer t;
  set_url(t, server.url("/f"));
  std::string data;
  bool pause_once = true;
  bool paused_window = false;
  int calls_while_paused = 0;
  t.on_body = [&](const char* p, std::size_t n) -> std::size_t {
    if (paused_window) ++calls_while_paused;
    if (pause_once && data.size() > 100000) {
      pause_once = false;
      return HttpTransfer::kPauseBody;
    }
    data.append(p, n);
    return n;
  };
  auto end = rt.block_on([](HttpTransfer& t, bool& paused_window) -> Task<TransferEnd> {
    auto ex = co_await asio::this_coro::executor;
    // Watch for the pause, hold it for a while, then resume.
    asio::co_spawn(ex, [](HttpTransfer& t, bool& window) -> Task<void> {
      while (!t.paused()) co_await sleep_for(5ms);
      window = true;
      co_await sleep_for(300ms);
      window = false;
      t.resume();
    }(t, paused_window), asio::detached);
    TransferEnd end = co_await perform(t);
    co_return end;
  }(t, paused_window));
  ASSERT_TRUE(end.ok()) << end.error;
  EXPECT_EQ(calls_while_paused, 0);
  EXPECT_EQ(data, TestServer::generated(0, size));
}

TEST(CurlMulti, PauseAndResumeFromOutside) {
  const std::uint64_t size = 1'000'000;
  TestServer server(json{{"routes", {{"/f", {{"body_size", size}, {"rate", 2'000'000}}}}}});
  Runtime rt;
  HttpTransfer t;
  set_url(t, server.url("/f"));
  Sink sink;
  sink.attach(t);
  std::size_t during = 0;
  auto end = rt.block_on([](HttpTransfer& t, Sink& sink, std::size_t& during) -> Task<TransferEnd> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](HttpTransfer& t, Sink& sink, std::size_t& during) -> Task<void> {
      while (sink.data.empty()) co_await sleep_for(2ms);
      t.pause();
      std::size_t at_pause = sink.data.size();
      co_await sleep_for(300ms);
      during = sink.data.size() - at_pause;
      t.resume();
    }(t, sink, during), asio::detached);
    TransferEnd end = co_await perform(t);
    co_return end;
  }(t, sink, during));
  ASSERT_TRUE(end.ok()) << end.error;
  EXPECT_EQ(during, 0u);
  EXPECT_EQ(sink.data, TestServer::generated(0, size));
}

TEST(CurlMulti, TransportFailuresAreValues) {
  TestServer server(json{{"routes", {{"/reset", {{"body_size", 100000}, {"reset_after", 1000}}}}}});
  Runtime rt;
  HttpTransfer t;
  set_url(t, server.url("/reset"));
  auto end = rt.block_on(perform(t));
  EXPECT_FALSE(end.ok());
  EXPECT_FALSE(end.error.empty());

  // Nothing listens on the server's port once it is gone.
  std::string dead;
  {
    TestServer gone(json{{"routes", json::object()}});
    dead = gone.url("/x");
  }
  set_url(t, dead);
  end = rt.block_on(perform(t));
  EXPECT_EQ(end.code, CURLE_COULDNT_CONNECT) << end.error;
}

TEST(CurlMulti, AbortFromTheSinkEndsTheTransfer) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 1'000'000}}}}}});
  Runtime rt;
  HttpTransfer t;
  set_url(t, server.url("/f"));
  t.on_body = [](const char*, std::size_t) -> std::size_t { return 0; };
  auto end = rt.block_on(perform(t));
  EXPECT_EQ(end.code, CURLE_WRITE_ERROR);
  EXPECT_FALSE(end.stopped_at_head);
}

TEST(CurlMulti, ParallelTransfersUseSeparateConnections) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 500000}, {"rate", 5'000'000}}}}}});
  Runtime rt;
  auto sizes = rt.block_on([](const TestServer& server) -> Task<std::vector<std::size_t>> {
    TaskGroup<std::size_t> group(co_await asio::this_coro::executor);
    for (int i = 0; i < 4; ++i)
      group.spawn([](std::string url) -> Task<std::size_t> {
        HttpTransfer t;
        set_url(t, url);
        std::size_t got = 0;
        t.on_body = [&](const char*, std::size_t n) {
          got += n;
          return n;
        };
        auto end = co_await perform(t);
        co_return end.ok() ? got : 0;
      }(server.url("/f")));
    std::vector<std::size_t> out;
    while (group.pending() > 0) out.push_back(co_await group.next());
    co_return out;
  }(server));
  EXPECT_EQ(sizes, std::vector<std::size_t>(4, 500000));
  std::set<int> conns;
  for (const auto& r : server.requests()) conns.insert(r.conn);
  EXPECT_EQ(conns.size(), 4u);
}

// libcurl 7.88 keeps a pointer into the freed headers of a handle's previous
// exchange: an answer whose head starts with bare CRs and a folded line reads
// it on a reused handle (a use after free under ASan, a crash in the release
// build). Every perform runs on a handle of its own, with the same options,
// and the connection of a good exchange is still reused.
TEST(CurlMulti, NoExchangeRunsOnTheHandleOfAnEarlierOne) {
  TestServer server(json{{"routes",
                          {{"/good", {{"body_size", 1000}}},
                           {"/endless-head", test::endless_head_answer()},
                           {"/bare-cr", test::bare_cr_head_answer()}}}});
  struct Case {
    const char* first;
    bool stop_at_head;
  };
  for (const Case& c : {Case{"/good", false}, Case{"/good", true}, Case{"/endless-head", false}}) {
    SCOPED_TRACE(c.first);
    Runtime rt;
    HttpTransfer t;
    Sink sink;
    sink.attach(t);
    t.on_head = [&](const HttpHead&) { return c.stop_at_head ? HeadAction::Stop : HeadAction::Continue; };
    set_url(t, server.url(c.first));
    rt.block_on(perform(t));
    t.on_head = nullptr;
    set_url(t, server.url("/bare-cr"));
    TransferEnd end = rt.block_on(perform(t));
    EXPECT_FALSE(end.ok());
    EXPECT_FALSE(end.error.empty());
    // The options carried over: the same URL option, the same sink.
    sink.data.clear();
    set_url(t, server.url("/good"));
    end = rt.block_on(perform(t));
    ASSERT_TRUE(end.ok()) << end.error;
    EXPECT_EQ(sink.data, TestServer::generated(0, 1000));
  }
  // Good exchanges one after the other keep their connection.
  Runtime rt;
  HttpTransfer t;
  for (int i = 0; i < 3; ++i) {
    set_url(t, server.url("/good?n=" + std::to_string(i)));
    ASSERT_TRUE(rt.block_on(perform(t)).ok());
  }
  std::set<int> conns;
  for (const auto& r : server.requests()) {
    if (r.path.starts_with("/good?n=")) conns.insert(r.conn);
  }
  EXPECT_EQ(conns.size(), 1u);
}

// An interim answer libcurl reads as an interim head is skipped; a 101, which
// it takes for the final answer and whose following bytes it hands over as the
// body, ends the exchange: none of those bytes reaches the body sink.
// A URL given with set_url asks exactly what the same text given to libcurl
// directly asks: the same request, the same effective URL, the same failure.
TEST(CurlMulti, AUrlSetOnTheTransferAsksWhatItsTextAsks) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 10}}}}}});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::string> texts = {
      server.url("/f"),
      server.origin(),                             // no path
      server.url("/a/./b/../../f?q=1#part"),       // dot segments, query, fragment
      "HTTP://" + host + "/f",                     // the scheme in capitals
      host + "/f",                                 // no scheme
      server.url("/a b"),                          // refused by libcurl's parser
      "ftp://" + host + "/f",                      // a scheme the transfer may not speak
  };
  Runtime rt;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    HttpTransfer direct;
    set_url(direct, text);
    const std::size_t before = server.requests().size();
    const TransferEnd want = rt.block_on(perform(direct));
    const auto asked = server.requests();

    HttpTransfer given;
    given.set_url(text);
    const TransferEnd got = rt.block_on(perform(given));
    const auto asked_again = server.requests();

    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(given.head().status, direct.head().status);
    EXPECT_EQ(given.head().url, direct.head().url);
    ASSERT_EQ(asked_again.size() - asked.size(), asked.size() - before);
    if (asked.size() > before) {
      EXPECT_EQ(asked_again.back().path, asked.back().path);
      EXPECT_EQ(asked_again.back().headers, asked.back().headers);
    }
  }
}

// Exchanges to more URLs than the multi handle keeps parsed, all started
// before libcurl reads any: each reads its own URL, still alive.
TEST(CurlMulti, EveryExchangeKeepsTheUrlItAsks) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 1000}}}}}});
  Runtime rt;
  auto paths = rt.block_on([](const TestServer& server) -> Task<std::set<std::string>> {
    TaskGroup<std::string> group(co_await asio::this_coro::executor);
    for (int i = 0; i < 20; ++i)
      group.spawn([](std::string url) -> Task<std::string> {
        HttpTransfer t;
        t.set_url(url);
        auto end = co_await perform(t);
        co_return end.ok() ? t.head().url : end.error;
      }(server.url("/f?n=" + std::to_string(i))));
    std::set<std::string> out;
    while (group.pending() > 0) out.insert(co_await group.next());
    co_return out;
  }(server));
  std::set<std::string> want;
  for (int i = 0; i < 20; ++i) want.insert(server.url("/f?n=" + std::to_string(i)));
  EXPECT_EQ(paths, want);
}

TEST(CurlMulti, AnUnaskedSwitchingProtocolsAnswerEndsTheExchange) {
  struct Case {
    int interim;
    bool ok;
  };
  for (const Case& c : {Case{101, false}, Case{102, true}, Case{103, true}}) {
    SCOPED_TRACE(c.interim);
    TestServer server(json{{"routes",
                            {{"/f", {{"body_size", 4096}, {"ranges", true},
                                     {"interim", json::array({json::array({c.interim, json::object()})})}}}}}});
    Runtime rt;
    HttpTransfer t;
    set_url(t, server.url("/f"));
    t.set_request_headers({{"Range", "bytes=0-99"}});
    // Read as a body, the rest of a kept-alive answer would never end.
    curl_easy_setopt(t.easy(), CURLOPT_TIMEOUT_MS, 10000L);
    Sink sink;
    sink.attach(t);
    TransferEnd end = rt.block_on(perform(t));
    EXPECT_EQ(end.ok(), c.ok) << end.error;
    if (c.ok) {
      EXPECT_EQ(t.head().status, 206);
      EXPECT_EQ(sink.data, TestServer::generated(0, 100));
    } else {
      EXPECT_FALSE(t.head_complete());
      EXPECT_EQ(sink.data, "");
      EXPECT_NE(end.error.find("101"), std::string::npos) << end.error;
    }
  }
}

}  // namespace
}  // namespace korvel
