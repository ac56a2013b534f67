#include "media/exchange.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "core/text.h"
#include "media/locate.h"
#include "media/progress.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/uuid.h"

namespace korvel {

namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 8192;

// Reads the worker's standard output line by line, each line under a fresh
// deadline: bytes without a line feed do not put it off, since only a whole
// line tells what the worker is doing. A line longer than kMaxWorkerLineBytes
// (its line feed not counted) ends the exchange as soon as more than that many
// bytes of it are in: nothing more of it is read or kept.
class LineReader {
 public:
  LineReader(asio::any_io_executor ex, int fd) : pipe_(ex, ::dup(fd)) {}

  // The next line without its ending; nullopt at the end of output (a last line
  // without its line feed is still returned). Errors are Outcomes.
  asio::awaitable<Result<std::optional<std::string>>> next(std::chrono::nanoseconds idle_timeout,
                                                           const std::string& timeout_text) {
    asio::steady_timer timer(pipe_.get_executor());
    timer.expires_after(idle_timeout);
    for (;;) {
      if (auto nl = pending_.find('\n', searched_); nl != std::string::npos) {
        // A read may bring a line's last bytes and its line feed together:
        // the bound is the line's, not the reads'.
        if (nl > kMaxWorkerLineBytes) co_return too_long();
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        searched_ = 0;
        co_return finish(std::move(line));
      }
      searched_ = pending_.size();
      if (pending_.size() > kMaxWorkerLineBytes) co_return too_long();
      if (eof_) {
        if (pending_.empty()) co_return std::optional<std::string>{};
        searched_ = 0;
        co_return finish(std::exchange(pending_, {}));
      }
      char buf[kReadBuffer];
      auto race = co_await (
          pipe_.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable)) ||
          timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      if (race.index() == 1) {
        co_return Outcome::failure("media worker timed out after " + timeout_text +
                                   " without output");
      }
      auto [ec, n] = std::get<0>(race);
      pending_.append(buf, n);
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return Outcome::failure("cannot read media worker stdout: " + ec.message());
      }
    }
  }

 private:
  static Result<std::optional<std::string>> finish(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) {
      return Outcome::failure("cannot read media worker stdout: stream did not contain valid UTF-8");
    }
    return std::optional<std::string>(std::move(line));
  }

  static Outcome too_long() {
    return Outcome::failure(
        fmt::format("media worker line longer than {} bytes", kMaxWorkerLineBytes));
  }

  asio::posix::stream_descriptor pipe_;
  std::string pending_;
  std::size_t searched_ = 0;  // bytes of pending_ known to hold no line feed
  bool eof_ = false;
};

asio::awaitable<Status> send_request(ChildProcess& child, const std::string& line) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(child.stdin_fd()));
  child.close_stdin();
  auto [ec, n] = co_await asio::async_write(in, asio::buffer(line),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return Outcome::failure("cannot send request to media worker: " + ec.message());
  co_return Status{};
}

// Lets the worker end on its own within the grace, then kills it; always reaps.
asio::awaitable<void> end_after_grace(ChildProcess& child, steady_clock::time_point since) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!child.try_wait() && real_clock()->steady_now() - since < EXIT_GRACE) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  child.kill();
  child.wait();
}

}  // namespace

Outcome worker_error_outcome(const MediaErrorKind& kind, std::string message) {
  switch (exit_code_for_kind(kind.text)) {
    case 1: return Outcome::failure(std::move(message));
    case 2: return Outcome::usage(std::move(message));
    case 3: return Outcome::verification_failed(std::move(message));
    case 4: return Outcome::missing_dependency(std::move(message));
    default: return Outcome::interrupted(std::move(message));
  }
}

// g++ 12 inlines the frame allocation of Asio's coroutines down to the global
// operator new in these two, then takes the frame's own operator delete (which
// hands the memory back the same way) for a mismatch: a false positive of the
// compiler, which the project-wide ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING
// would avoid at the cost of a heap allocation per coroutine call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Result<WorkerResult>> exchange_with_worker(const MediaWorkerSettings& settings,
                                                           MediaOp op, std::string target,
                                                           std::filesystem::path out_dir,
                                                           MediaOptions options,
                                                           MediaProgressSink& sink) {
  const std::string request_id = new_uuid_v4();
  const std::string request = build_request_line(request_id, op, target, out_dir.string(), options);
  auto program = locate_media_worker();
  if (!program) co_return std::move(program).error();

  CommandSpec spec{program->string(), {WORKER_ARGUMENT}, {}, std::nullopt};
  std::error_code start_error;
  // The child is killed and reaped when this owner goes, on every path out.
  std::unique_ptr<ChildProcess> child =
      ChildProcess::spawn(spec, ChildStdin::Pipe, ChildStderr::Inherit, start_error);
  if (!child) {
    co_return Outcome::missing_dependency(
        fmt::format("cannot start media worker {}: {}", program->string(), start_error.message()));
  }
  if (auto sent = co_await send_request(*child, request); !sent) co_return std::move(sent).error();

  LineReader reader(co_await asio::this_coro::executor, child->stdout_fd());
  const std::string timeout_text = compact_duration(settings.idle_timeout);
  for (;;) {
    auto line = co_await reader.next(settings.idle_timeout, timeout_text);
    if (!line) co_return std::move(line).error();
    if (!*line) co_return Outcome::failure("media worker exited without a terminal frame");
    if (trim_unicode(**line).empty()) continue;
    auto frame = parse_worker_frame(**line, request_id);
    if (!frame) co_return std::move(frame).error();
    if (auto* p = std::get_if<ProgressFrame>(&*frame)) {
      progress_frame_to_event(p->progress, target, sink);
      continue;
    }
    if (auto* e = std::get_if<ErrorFrame>(&*frame)) {
      co_return worker_error_outcome(e->kind, e->message);
    }
    auto& result = std::get<ResultFrame>(*frame);
    co_await end_after_grace(*child, real_clock()->steady_now());
    co_return WorkerResult{std::move(result.versions), std::move(result.caps),
                           std::move(result.data)};
  }
}

asio::awaitable<Result<MediaOpOutcome>> call_media_op(const MediaWorkerSettings& settings,
                                                      MediaJob job, MediaProgressSink& sink) {
  DiscardingMediaSink quiet;
  auto claims = co_await exchange_with_worker(settings, MediaOp::claims, job.target, job.out_dir,
                                              MediaOptions{}, quiet);
  if (!claims) co_return std::move(claims).error();

  std::optional<bool> claimed;
  const auto& data = claims->data;
  if (data.is_boolean()) {
    claimed = data.get<bool>();
  } else if (data.is_object()) {
    if (auto it = data.find("claims"); it != data.end() && it->is_boolean()) claimed = it->get<bool>();
  }
  if (!claimed) co_return Outcome::failure("claims result missing boolean `claims`");
  if (!*claimed) {
    co_return MediaOpOutcome{false, std::move(claims->versions), std::move(claims->caps),
                             std::nullopt};
  }

  auto download = co_await exchange_with_worker(settings, MediaOp::download_managed, job.target,
                                                job.out_dir, job.options, sink);
  if (!download) co_return std::move(download).error();
  auto decoded = parse_terminal_data(download->data);
  if (!decoded) co_return std::move(decoded).error();
  co_return MediaOpOutcome{true, std::move(download->versions), std::move(download->caps),
                           std::move(*decoded)};
}

#pragma GCC diagnostic pop

}  // namespace korvel
