#include "engine/segment_worker.h"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/http_date.h"
#include "core/text.h"
#include "core/url_helpers.h"
#include "engine/bandwidth_wait.h"
#include "engine/checkpoint.h"
#include "engine/engine_client.h"
#include "engine/probe.h"
#include "engine/request.h"

namespace korvel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.front() == '+') return std::nullopt;
  return parse_content_length(s);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  const std::string_view text = trim_ascii(value);
  if (!text.starts_with("bytes ")) return std::nullopt;
  const std::string_view spec = trim_ascii(text.substr(6));
  const std::size_t dash = spec.find('-');
  const std::size_t slash = spec.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_u64(spec.substr(0, dash));
  const auto last = parse_u64(spec.substr(dash + 1, slash - dash - 1));
  const std::string_view len = spec.substr(slash + 1);
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  if (len != "*") {
    r.length = parse_u64(len);
    if (!r.length) return std::nullopt;
  }
  return r;
}

std::optional<std::string> content_range_problem(const HttpHead& head,
                                                 std::uint64_t expected_start,
                                                 std::uint64_t last_allowed,
                                                 std::optional<std::uint64_t> total) {
  if (const std::string* type = find_header(head.headers, "content-type")) {
    if (ascii_lower(trim_ascii(*type)).starts_with("multipart/byteranges")) {
      return "multipart range answer";
    }
  }
  const std::string* value = find_header(head.headers, "content-range");
  if (value == nullptr) return "206 answer without Content-Range";
  const auto r = parse_content_range(*value);
  const bool fits = r && r->first == expected_start && r->last <= last_allowed &&
                    (!r->length || !total || *r->length == *total);
  if (!fits) return fmt::format("unexpected Content-Range \"{}\"", trim_ascii(*value));
  return std::nullopt;
}

std::chrono::nanoseconds busy_backoff(const HttpHead& head, std::uint32_t retries_before,
                                      std::chrono::nanoseconds cap, std::int64_t now_unix) {
  std::chrono::nanoseconds wait = std::chrono::seconds(1) * (1LL << std::min(retries_before, 20u));
  if (const std::string* after = find_header(head.headers, "retry-after")) {
    const std::string_view text = trim_ascii(*after);
    if (auto secs = parse_u64(text)) {
      wait = std::chrono::seconds(std::min<std::uint64_t>(*secs, 86400));
    } else if (auto when = parse_http_date(text)) {
      wait = std::chrono::seconds(std::max<std::int64_t>(*when - now_unix, 0));
    }
  }
  return std::min(wait, cap);
}

namespace {

// Why the body callback ended a response itself.
enum class BodyStop : std::uint8_t { None, RowLost, RowEnd, PastEnd, Completed, LocalError };

// How the watch beside a request ended. Cancelled is what it returns when the
// request finished first (the usual case): returning instead of throwing keeps
// an exception, and its unwinding, off every request's path.
enum class Deadline : std::uint8_t { Head, Read, Cancelled };

class Worker {
 public:
  Worker(SharedTransferPtr t, std::uint32_t id, AcquiredSegment seg, bool fresh)
      : t_(std::move(t)),
        tr_(*t_),
        id_(id),
        position_(seg.position),
        resumed_bytes_(seg.resumed_bytes),
        fresh_connection_(fresh),
        alarm_(tr_.executor) {
    {
      std::lock_guard lock(tr_.segments_mutex);
      single_stream_ = tr_.single_stream || tr_.segments.ranges_ignored;
    }
    curl_easy_setopt(http_.easy(), CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  }

  Task<WorkerOutcome> run();

 private:
  struct RowView {
    bool found = false;
    std::uint64_t end = 0;
  };

  RowView look_up_row();
  HeaderMap request_headers(bool& invalid);
  void reset_request_state();
  Task<std::variant<Result<EngineResponse>, Deadline>> send(HeaderMap headers);
  Task<std::optional<Result<EngineResponse>>> get(EngineGet get);
  Task<Deadline> watch();
  HeadAction on_head(const HttpHead& head);
  std::size_t on_body(const char* data, std::size_t n);
  void drop_grant();
  std::optional<WorkerOutcome> on_failed_request(std::string text, bool& retry_after_sleep);
  Task<std::optional<WorkerOutcome>> on_status(const HttpHead& head);
  WorkerOutcome uri_failed(long status);

  SharedTransferPtr t_;
  SharedTransfer& tr_;
  const std::uint32_t id_;
  std::uint64_t position_;
  const std::uint64_t resumed_bytes_;
  bool fresh_connection_;
  bool single_stream_ = false;
  std::uint32_t request_failures_ = 0;
  std::uint32_t read_timeouts_ = 0;
  std::uint32_t busy_retries_ = 0;
  HttpTransfer http_;
  asio::steady_timer alarm_;

  // The request in flight.
  std::string uri_;
  std::uint64_t range_end_ = 0;
  std::uint64_t answer_last_ = kUnknownTotal;  // last file offset the answer carries
  Clock::time_point request_started_;
  Clock::time_point last_frame_;
  std::uint64_t skip_ = 0;
  bool accepted_ = false;
  bool fresh_bytes_ = false;
  bool fallback_refused_ = false;
  std::optional<std::string> rejected_;
  BodyStop stop_ = BodyStop::None;
  std::optional<Outcome> local_error_;
  std::optional<std::uint64_t> done_at_;
  // A reservation already charged to the limiter, waiting for its bytes to
  // come again after the pause.
  std::uint64_t granted_ = 0;
  bool paused_for_limiter_ = false;
  DebtTicket ticket_;
};

Worker::RowView Worker::look_up_row() {
  std::lock_guard lock(tr_.segments_mutex);
  const Segment* row = find_held_row(tr_.segments, id_);
  if (row == nullptr) return {};
  return {true, row->end};
}

bool valid_cookie_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

HeaderMap Worker::request_headers(bool& invalid) {
  HeaderMap headers = strip_cross_host_credentials(tr_.headers, tr_.request_url, uri_);
  headers.erase("range");
  headers.erase("if-range");
  if (!single_stream_) headers.set("range", fmt::format("bytes={}-{}", position_, range_end_));
  if (tr_.cookie) {
    const auto host = url_host(uri_);
    const bool to_host =
        host && same_origin(tr_.request_url, uri_) &&
        std::any_of(tr_.cookie_hosts.begin(), tr_.cookie_hosts.end(),
                    [&](const std::string& h) { return iequals_ascii(h, *host); });
    if (to_host) {
      if (valid_cookie_text(*tr_.cookie)) {
        headers.set("cookie", *tr_.cookie);
      } else {
        invalid = true;
      }
    }
  }
  if (resumed_bytes_ != 0 && !tr_.single_stream) {
    std::optional<std::string> validator;
    {
      std::lock_guard lock(tr_.resume_mutex);
      if (tr_.resume_state) {
        const Validators& v = tr_.resume_state->validators;
        if (v.etag && v.etag_host == url_host(tr_.resume_state->final_url)) {
          validator = v.etag;
        } else if (v.last_modified) {
          validator = v.last_modified;
        }
      }
    }
    if (validator) headers.set("if-range", *validator);
  }
  return headers;
}

void Worker::reset_request_state() {
  request_started_ = Clock::now();
  last_frame_ = request_started_;
  skip_ = 0;
  answer_last_ = kUnknownTotal;
  accepted_ = false;
  fresh_bytes_ = false;
  fallback_refused_ = false;
  rejected_.reset();
  stop_ = BodyStop::None;
  local_error_.reset();
  done_at_.reset();
  granted_ = 0;
  paused_for_limiter_ = false;
}

HeadAction Worker::on_head(const HttpHead& head) {
  if (head.status == 206) {
    std::optional<std::uint64_t> total;
    std::uint64_t last_allowed = range_end_;
    if (!tr_.single_stream) {
      total = tr_.segments.total_size;  // fixed for the life of the transfer
    } else {
      total = tr_.expected_size;
    }
    if (single_stream_) last_allowed = total ? *total - 1 : kUnknownTotal;
    rejected_ = content_range_problem(head, single_stream_ ? 0 : position_, last_allowed, total);
    if (rejected_) return HeadAction::Stop;
    answer_last_ = parse_content_range(*find_header(head.headers, "content-range"))->last;
  } else if (head.status == 200) {
    if (!single_stream_) {
      bool switched = false;
      if (position_ == 0) {
        std::lock_guard lock(tr_.segments_mutex);
        switched = fall_back_to_single_stream(tr_.segments, id_);
      }
      if (!switched) {
        fallback_refused_ = true;
        return HeadAction::Stop;
      }
      single_stream_ = true;
    }
  } else {
    return HeadAction::Stop;
  }
  accepted_ = true;
  skip_ = single_stream_ ? position_ : 0;
  last_frame_ = Clock::now();
  return HeadAction::Continue;
}

std::size_t Worker::on_body(const char* data, std::size_t n) {
  const Clock::time_point now = Clock::now();
  last_frame_ = now;
  if (n == 0) return 0;
  std::size_t skipped = 0;
  if (skip_ != 0) {
    skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
    if (skipped == n) {
      skip_ -= skipped;
      return n;
    }
  }
  const char* p = data + skipped;
  std::size_t len = n - skipped;
  // Bytes past the last one the answer announced are not taken.
  if (position_ > answer_last_) {
    stop_ = BodyStop::PastEnd;
    return 0;
  }
  const std::uint64_t room = answer_last_ - position_;  // bytes left after this one
  const bool beyond_answer = static_cast<std::uint64_t>(len - 1) > room;
  if (beyond_answer) len = static_cast<std::size_t>(room + 1);
  std::uint64_t k = 0;
  if (granted_ != 0) {
    k = std::exchange(granted_, 0);
    if (k > len) {
      // A shorter chunk than the one charged: give back the rest of the reservation.
      std::lock_guard lock(tr_.segments_mutex);
      if (Segment* row = find_held_row(tr_.segments, id_)) row->reserved = position_ + len;
      k = len;
    }
  } else {
    std::optional<std::uint64_t> reserved;
    {
      std::lock_guard lock(tr_.segments_mutex);
      reserved = reserve_range(tr_.segments, id_, position_, len);
    }
    if (!reserved) {
      stop_ = BodyStop::RowLost;
      return 0;
    }
    if (*reserved == 0) {
      stop_ = BodyStop::RowEnd;
      return 0;
    }
    k = *reserved;
    if (auto ticket = tr_.limiter.consume_tokens(k)) {
      if (tr_.limiter.limiter_wait_time(*ticket)) {
        // Pause the handle: libcurl hands this chunk again after resume().
        granted_ = k;
        ticket_ = *ticket;
        paused_for_limiter_ = true;
        alarm_.cancel();
        return HttpTransfer::kPauseBody;
      }
    }
  }
  skip_ -= skipped;
  if (Status w = tr_.part_file.write_at(p, static_cast<std::size_t>(k), position_); !w) {
    local_error_ = w.error();
    stop_ = BodyStop::LocalError;
    return 0;
  }
  CommitResult c;
  {
    std::lock_guard lock(tr_.segments_mutex);
    c = commit_range(tr_.segments, id_, position_, k);
  }
  tr_.downloaded.fetch_add(c.added, std::memory_order_relaxed);
  tr_.touch_progress(now);
  position_ += k;
  if (c.added > 0 && !fresh_bytes_) {
    fresh_bytes_ = true;
    request_failures_ = 0;
  }
  note_written(t_, k);
  checkpoint_state(t_, now);
  if (c.complete) {
    done_at_ = c.committed;
    // When the server has nothing more to send for this request, let the
    // response end by itself so the connection stays reusable.
    if (k == len && !single_stream_ && position_ == range_end_ + 1) return n;
    stop_ = BodyStop::Completed;
    return 0;
  }
  if (k < len || beyond_answer) {
    stop_ = BodyStop::PastEnd;
    return 0;
  }
  return n;
}

void Worker::drop_grant() {
  if (granted_ == 0) return;
  granted_ = 0;
  std::lock_guard lock(tr_.segments_mutex);
  if (Segment* row = find_held_row(tr_.segments, id_)) {
    if (row->reserved > position_ && row->committed == position_) row->reserved = position_;
  }
}

Task<Deadline> Worker::watch() {
  for (;;) {
    if (paused_for_limiter_) {
      co_await wait_for_ticket(tr_, ticket_);
      paused_for_limiter_ = false;
      last_frame_ = Clock::now();
      http_.resume();  // may hand the chunk over at once and pause again
      continue;
    }
    const Clock::time_point deadline = accepted_ ? last_frame_ + tr_.limits.read_deadline
                                                 : request_started_ + tr_.limits.head_deadline;
    if (Clock::now() >= deadline) co_return accepted_ ? Deadline::Read : Deadline::Head;
    alarm_.expires_at(deadline);
    auto [ec] = co_await alarm_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Deadline::Cancelled;
  }
}

Task<std::variant<Result<EngineResponse>, Deadline>> Worker::send(HeaderMap headers) {
  using namespace asio::experimental::awaitable_operators;
  curl_easy_setopt(http_.easy(), CURLOPT_FRESH_CONNECT, fresh_connection_ ? 1L : 0L);
  fresh_connection_ = false;
  EngineGet get;
  get.url = uri_;
  get.headers = std::move(headers);
  get.request_url = tr_.request_url;
  get.on_head = [this](const HttpHead& head) { return on_head(head); };
  get.on_body = [this](const char* d, std::size_t n) { return on_body(d, n); };
  auto r = co_await (this->get(std::move(get)) || watch());
  drop_grant();
  if (r.index() == 1) {
    // The watch can only finish first cancelled when the worker itself is.
    if (std::get<1>(r) == Deadline::Cancelled) throw asio::system_error(asio::error::operation_aborted);
    co_return std::get<1>(r);
  }
  co_return std::move(*std::get<0>(r));
}

Task<std::optional<Result<EngineResponse>>> Worker::get(EngineGet get) {
  co_return co_await engine_get(*tr_.client, http_, std::move(get));
}

std::optional<WorkerOutcome> Worker::on_failed_request(std::string text, bool& retry) {
  ++request_failures_;
  if (request_failures_ <= 3) {
    retry = true;
    return std::nullopt;
  }
  tr_.uri_pool->mark_uri_failed(uri_);
  if (!tr_.uri_pool->all_uris_failed()) return WorkerOutcome::yielded();
  return WorkerOutcome::failed(Outcome::failure(std::move(text)));
}

WorkerOutcome Worker::uri_failed(long status) {
  UriPool& pool = *tr_.uri_pool;
  pool.mark_uri_failed(uri_);
  if (!pool.all_uris_failed()) return WorkerOutcome::yielded();
  const bool from_all = (status >= 500 && status <= 599) ||
                        ((status == 404 || status == 429) && pool.size() >= 2);
  return WorkerOutcome::failed(Outcome::failure(
      from_all ? fmt::format("HTTP {} from all URIs", status)
               : fmt::format("unexpected HTTP {}", status)));
}

Task<std::optional<WorkerOutcome>> Worker::on_status(const HttpHead& head) {
  const long status = head.status;
  if (status == 429 || status == 503) {
    if (!tr_.uri_pool->other_usable(uri_) && busy_retries_ < kBusyRetries) {
      const auto now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
      const auto wait = busy_backoff(head, busy_retries_, tr_.limits.busy_backoff_cap, now_unix);
      ++busy_retries_;
      ExemptWait exempt(tr_);
      co_await sleep_for(wait);
      co_return std::nullopt;
    }
    co_return uri_failed(status);
  }
  co_return uri_failed(status);
}

Task<WorkerOutcome> Worker::run() {
  for (;;) {
    if (tr_.stop_flag.get()) co_return WorkerOutcome::failed(cancelled_error());
    if (tr_.pause_flag.get()) {
      using namespace asio::experimental::awaitable_operators;
      co_await (tr_.pause_flag.wait_for(false) || tr_.stop_flag.wait_for(true));
      continue;
    }
    const RowView row = look_up_row();
    if (!row.found) co_return WorkerOutcome::yielded();
    if (!single_stream_ && row.end <= position_) co_return WorkerOutcome::done(row.end);
    range_end_ = row.end > position_ ? row.end - 1 : position_;
    uri_ = tr_.uri_pool->next_uri();
    reset_request_state();
    bool invalid = false;
    HeaderMap headers = request_headers(invalid);

    bool retry = false;
    std::optional<WorkerOutcome> end;
    if (invalid) {
      end = on_failed_request("invalid header value", retry);
    } else {
      auto sent = co_await send(std::move(headers));
      if (sent.index() == 1) {
        if (std::get<1>(sent) == Deadline::Head) {
          end = on_failed_request("connect timeout", retry);
        } else if (++read_timeouts_ > 3) {
          end = WorkerOutcome::failed(
              Outcome::failure(fmt::format("read timeout after {} bytes", position_)));
        }
      } else {
        Result<EngineResponse>& r = std::get<0>(sent);
        if (stop_ == BodyStop::LocalError) {
          co_return WorkerOutcome::failed(std::move(*local_error_), true);
        }
        if (done_at_) co_return WorkerOutcome::done(*done_at_);
        if (stop_ == BodyStop::RowLost) co_return WorkerOutcome::yielded();
        if (stop_ == BodyStop::RowEnd || stop_ == BodyStop::PastEnd) continue;
        if (rejected_) {
          end = on_failed_request(*rejected_, retry);
        } else if (fallback_refused_) {
          end = WorkerOutcome::failed(
              Outcome::failure("server ignores ranges on a non-zero segment"));
        } else if (!r) {
          if (!accepted_) {
            end = on_failed_request(r.error().message(), retry);
          } else if (++request_failures_ > 3) {
            end = WorkerOutcome::failed(Outcome::failure(r.error().message()));
          }
        } else if (!accepted_) {
          end = co_await on_status(r->head);
        } else if (tr_.single_stream && single_stream_) {
          co_return WorkerOutcome::stream_ended(position_);
        }
      }
    }
    if (end) co_return std::move(*end);
    if (retry) co_await sleep_for(50ms * (1 << (request_failures_ - 1)));
  }
}

}  // namespace

Task<WorkerOutcome> segment_worker(SharedTransferPtr t, std::uint32_t worker_id,
                                   AcquiredSegment segment, bool fresh_connection) {
  Worker worker(std::move(t), worker_id, segment, fresh_connection);
  co_return co_await worker.run();
}

}  // namespace korvel
