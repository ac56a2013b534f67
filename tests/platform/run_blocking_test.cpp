// run_blocking with callables that own heap data: every capture and every
// result must be built and destroyed exactly once, whichever thread runs the
// callable; the awaiting coroutine always resumes on its executor.
//
// Owning callables are named before the co_await: g++ 12 destroys a capturing
// lambda written inside the co_await expression twice (see runtime.h).
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvel {
namespace {

constexpr int kRounds = 50;

// Long enough to live on the heap rather than in the string's own buffer.
std::string owned_text(int i) { return "a capture that owns its characters on the heap #" + std::to_string(i); }

std::vector<int> owned_numbers(int i) {
  std::vector<int> v(64);
  for (int k = 0; k < 64; ++k) v[k] = i * 100 + k;
  return v;
}

// Counts live instances; a double destruction drives the count below zero.
struct Tracked {
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> destroyed_twice{0};
  bool alive = true;
  std::string payload;

  explicit Tracked(std::string p) : payload(std::move(p)) { ++live; }
  Tracked(const Tracked& o) : payload(o.payload) { ++live; }
  Tracked(Tracked&& o) noexcept : payload(std::move(o.payload)) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() {
    if (!alive) ++destroyed_twice;
    alive = false;
    --live;
  }
};

TEST(RunBlocking, CallablesOwningStringsAndVectorsGiveValuesBack) {
  Runtime rt;
  auto out = rt.block_on([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < kRounds; ++i) {
      auto job = [s = owned_text(i), v = owned_numbers(i)] {
        std::string text = s;
        for (int n : v) text += "," + std::to_string(n);
        return text;
      };
      std::string text = co_await run_blocking(std::move(job));
      seen.push_back(std::move(text));
    }
    co_return seen;
  }());
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(out[i].rfind(owned_text(i) + "," + std::to_string(i * 100) + ",", 0), 0u) << out[i];
    EXPECT_NE(out[i].find("," + std::to_string(i * 100 + 63)), std::string::npos);
  }
}

TEST(RunBlocking, ResultsOfEveryKindArriveByValue) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto copy_numbers = [v = owned_numbers(i)] { return v; };
      std::vector<int> numbers = co_await run_blocking(std::move(copy_numbers));
      EXPECT_EQ(numbers, owned_numbers(i));

      auto box_text = [s = owned_text(i)] { return std::make_unique<std::string>(s + "!"); };
      std::unique_ptr<std::string> boxed = co_await run_blocking(std::move(box_text));
      EXPECT_EQ(*boxed, owned_text(i) + "!");

      std::string seen;
      auto store = [s = owned_text(i), &seen] { seen = s; };
      co_await run_blocking(std::move(store));
      EXPECT_EQ(seen, owned_text(i));
    }
  }());
}

TEST(RunBlocking, CapturesAndResultsAreDestroyedExactlyOnce) {
  Tracked::live = 0;
  Tracked::destroyed_twice = 0;
  {
    Runtime rt;
    rt.block_on([]() -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        // Tracked has no default constructor: a failed call has no value to fake.
        auto job = [t = Tracked(owned_text(i))] { return Tracked(t.payload + "."); };
        Tracked got = co_await run_blocking(std::move(job));
        EXPECT_EQ(got.payload, owned_text(i) + ".");
      }
    }());
  }
  EXPECT_EQ(Tracked::destroyed_twice.load(), 0);
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(RunBlocking, ExceptionsOfTheCallableReachTheAwaiterOnItsExecutor) {
  Runtime rt;
  const auto main_id = std::this_thread::get_id();
  auto [caught, messages_ok, resumed_here] = rt.block_on([main_id]() -> Task<std::tuple<int, bool, bool>> {
    int caught = 0;
    bool messages_ok = true;
    bool resumed_here = true;
    for (int i = 0; i < kRounds; ++i) {
      auto fail = [s = owned_text(i), v = owned_numbers(i)]() -> std::string {
        throw std::runtime_error(s + "/" + std::to_string(v.back()));
      };
      try {
        co_await run_blocking(std::move(fail));
      } catch (const std::runtime_error& e) {
        ++caught;
        messages_ok = messages_ok && e.what() == owned_text(i) + "/" + std::to_string(i * 100 + 63);
        resumed_here = resumed_here && std::this_thread::get_id() == main_id;
      }
    }
    co_return std::make_tuple(caught, messages_ok, resumed_here);
  }());
  EXPECT_EQ(caught, kRounds);
  EXPECT_TRUE(messages_ok);
  EXPECT_TRUE(resumed_here);
}

// Records where and whether it was destroyed; the destructor takes its time so
// that a destruction still running when the awaiter resumes is seen.
struct Witness {
  std::atomic<bool>* gone;
  std::thread::id* where;
  Witness(std::atomic<bool>* g, std::thread::id* w) : gone(g), where(w) {}
  Witness(Witness&& o) noexcept : gone(std::exchange(o.gone, nullptr)), where(o.where) {}
  Witness(const Witness&) = delete;
  ~Witness() {
    if (!gone) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *where = std::this_thread::get_id();
    gone->store(true);
  }
};

TEST(RunBlocking, TheCallableIsGoneOffTheExecutorWhenTheAwaitEnds) {
  Runtime rt;
  const auto main_id = std::this_thread::get_id();
  for (bool fails : {false, true}) {
    std::atomic<bool> gone{false};
    std::thread::id where;
    bool gone_at_resume = rt.block_on([&]() -> Task<bool> {
      auto job = [w = Witness(&gone, &where), fails] {
        if (fails) throw std::runtime_error("no");
        return 1;
      };
      try {
        co_await run_blocking(std::move(job));
      } catch (const std::runtime_error&) {
      }
      co_return gone.load();
    }());
    EXPECT_TRUE(gone_at_resume) << "fails=" << fails;
    EXPECT_NE(where, main_id);
  }
}

TEST(RunBlocking, ManyCoroutinesWaitAtOnce) {
  constexpr int kCoroutines = 8;
  Runtime rt;
  const auto main_id = std::this_thread::get_id();
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  auto worker = [&](int w) -> Task<int> {
    int sum = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto job = [&, s = owned_text(w * 1000 + i), v = owned_numbers(i)] {
        int now = ++running;
        for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
        return s + ":" + std::to_string(v.front());
      };
      std::string r = co_await run_blocking(std::move(job));
      EXPECT_EQ(std::this_thread::get_id(), main_id);
      EXPECT_EQ(r, owned_text(w * 1000 + i) + ":" + std::to_string(i * 100));
      sum += 1;
    }
    co_return sum;
  };
  int total = rt.block_on([&]() -> Task<int> {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    for (int w = 0; w < kCoroutines; ++w) group.spawn(worker(w));
    int total = 0;
    while (group.pending() > 0) total += co_await group.next();
    co_return total;
  }());
  EXPECT_EQ(total, kCoroutines * kRounds);
  // The pool ran several callables side by side.
  EXPECT_GT(most_running.load(), 1);
}

}  // namespace
}  // namespace korvel
