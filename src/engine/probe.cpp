#include "engine/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/text.h"
#include "core/url_helpers.h"
#include "engine/checksum.h"
#include "engine/content_range.h"
#include "engine/disposition.h"
#include "engine/engine_client.h"
#include "engine/request_headers.h"
#include "engine/retry_pacing.h"
#include "engine/segment_worker.h"
#include "engine/state.h"
#include "platform/clock.h"

namespace korvel {

namespace {

using std::chrono::nanoseconds;

// A field's first value when it is visible ASCII, as the probe reads it.
std::optional<std::string_view> readable_value(HeaderView headers, std::string_view name) {
  auto v = headers.first(name);
  if (!v || !is_visible_header_value(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> readable_header(HeaderView headers, std::string_view name) {
  auto v = readable_value(headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The headers sent to one URI of the probe, which always asks for the whole
// resource; a cookie that cannot be sent is left out.
HeaderMap probe_headers(const DownloadRequest& request, const std::string& uri) {
  return download_headers(request.headers, credentials_origin_url(request), uri, request.cookies,
                          request.cookie_hosts)
      .headers;
}

// A head's ETag and Last-Modified texts as sent.
Validators version_texts(HeaderView headers) {
  return Validators{readable_header(headers, "etag"), {}, readable_header(headers, "last-modified")};
}

// The validators of a head whose version texts are `texts`, answered from `url`.
Validators validators_of(const Validators& texts, HeaderView headers, std::string_view url) {
  return validators_from_headers(texts.etag, texts.last_modified, readable_header(headers, "date"), url_host(url));
}

ProbeResult read_answer(const HttpHead& head) {
  const HeaderView headers(head.headers);
  ProbeResult r;
  r.final_url = head.url;
  if (auto cl = readable_value(headers, "content-length")) r.size = parse_content_length(*cl);
  if (auto ar = readable_value(headers, "accept-ranges")) r.accept_ranges = iequals_ascii(trim_ascii(*ar), "bytes");
  r.content_type = readable_header(headers, "content-type");
  r.texts = version_texts(headers);
  r.validators = validators_of(r.texts, headers, head.url);
  r.checksum = expected_digest_from_headers(headers);
  r.suggested_name = filename_from_disposition(readable_header(headers, "content-disposition"), head.url);
  r.content_coding = content_coding_of(head);
  r.single_stream = !r.size || !r.accept_ranges;
  return r;
}

// The deadline of one URI's probe, watched by each of its exchanges in turn.
struct ProbeDeadline {
  SteadyTime at;
  bool passed = false;

  void watch(HttpTransfer& t) {
    t.on_watch = [this]() -> std::optional<SteadyTime> {
      passed = real_clock()->steady_now() >= at;
      if (passed) return std::nullopt;
      return at;
    };
  }
};

// The plain GET of one URI: its head only, the body never read (the connection
// closes).
Task<Result<EngineResponse>> plain_probe(const EngineClient& client, const DownloadRequest& request,
                                         const std::string& uri, ProbeDeadline& deadline) {
  HttpTransfer t;
  deadline.watch(t);
  EngineGet get;
  get.url = uri;
  get.headers = probe_headers(request, uri);
  get.request_url = credentials_origin_url(request);
  get.on_head = [](const HttpHead&) { return HeadAction::Stop; };
  // Only the head is read, so a malformed length must not fail the exchange.
  curl_easy_setopt(t.easy(), CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  Result<EngineResponse> answer = co_await engine_get(client, t, std::move(get));
  co_return answer;
}

// The largest body a ranged probe reads to keep its connection.
constexpr std::uint64_t kRangedProbeBody = 64;

// The lengths a head's Content-Length headers state, in order (nullopt for one
// that does not parse).
std::vector<std::optional<std::uint64_t>> stated_lengths(const HttpHead& head) {
  std::vector<std::optional<std::uint64_t>> lengths;
  for (const auto& [name, value] : head.headers) {
    if (name == "content-length") lengths.push_back(parse_content_length(value));
  }
  return lengths;
}

// Whether every Content-Length of a head states the one byte asked for. A
// head stating another length, or two, would have the probe wait for bytes
// that never come.
bool states_one_byte(const HttpHead& head) {
  for (const auto& length : stated_lengths(head)) {
    if (length != 1) return false;
  }
  return true;
}

// Whether a head's Content-Length headers state different lengths.
bool conflicting_lengths(const HttpHead& head) {
  const auto lengths = stated_lengths(head);
  return std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) != lengths.end();
}

// A 206 that answers "bytes=0-0" with a body of that one byte and carries
// everything the plain answer would: the total in Content-Range, and no digest
// (a digest on a partial answer may be the part's).
bool usable_ranged_answer(const HttpHead& head) {
  if (head.status != 206 || !states_one_byte(head)) return false;
  const std::string* range = find_header(head.headers, "content-range");
  const auto r = range ? parse_content_range(*range) : std::nullopt;
  if (!r || r->first != 0 || r->last != 0) return false;
  return !expected_digest_from_headers(head.headers);
}

// The total a 206 answer to the first byte states in its Content-Range.
std::optional<std::uint64_t> stated_total(const HttpHead& head) {
  const std::string* range = head.status == 206 ? find_header(head.headers, "content-range") : nullptr;
  const auto r = range ? parse_content_range(*range) : std::nullopt;
  if (!r || r->first != 0) return std::nullopt;
  return r->length;
}

// The GET of one URI asking for its first byte: a server that serves ranges
// sends one byte, read to the end so the connection stays open for the
// transfer, instead of a whole body the probe drops. A 200 answer is the plain
// answer itself (head only); nullopt means the plain GET must decide.
Task<std::optional<Result<EngineResponse>>> ranged_probe(const EngineClient& client, const DownloadRequest& request,
                                                         const std::string& uri, std::string& body,
                                                         std::optional<std::uint64_t>& total,
                                                         ProbeDeadline& deadline) {
  HttpTransfer t;
  deadline.watch(t);
  EngineGet get;
  get.url = uri;
  get.headers = probe_headers(request, uri);
  get.headers.set("range", std::string(kProbeRange));
  get.request_url = credentials_origin_url(request);
  get.on_head = [&total](const HttpHead& head) {
    total = stated_total(head);  // compared with the plain answer's length when this one is not taken
    return usable_ranged_answer(head) ? HeadAction::Continue : HeadAction::Stop;
  };
  body.clear();
  get.on_body = [&body](const char* data, std::size_t n) -> std::size_t {
    if (body.size() + n > kRangedProbeBody) return 0;  // a longer body aborts the exchange
    body.append(data, n);
    return n;
  };
  Result<EngineResponse> answer = co_await engine_get(client, t, std::move(get));
  if (!answer) co_return std::nullopt;
  const HttpHead& head = answer->head;
  if (head.status != 200 && answer->stopped_at_head) co_return std::nullopt;  // not a usable 206
  co_return std::optional<Result<EngineResponse>>(std::move(answer));
}

// The findings of a usable answer: a ranged one takes its size from the
// Content-Range total; serving the range is its range support, and its one
// body byte is the file's first.
ProbeResult read_response(const HttpHead& head, bool ranged, const std::string& body) {
  ProbeResult r = read_answer(head);
  if (!ranged || head.status != 206) return r;
  r.size = parse_content_range(*find_header(head.headers, "content-range"))->length;
  r.accept_ranges = true;
  r.single_stream = !r.size;
  r.size_from_range = r.size.has_value();
  if (r.size && body.size() == 1) r.first_byte = body.front();
  return r;
}

// One URI: the answer's findings, or the failure text of this URI, with
// `passing` filled when the failure may pass (a busy answer naming when to
// ask again leaves its Retry-After text there).
Task<Result<ProbeResult>> probe_uri(const EngineClient& client, const DownloadRequest& request,
                                    const std::string& uri, nanoseconds deadline,
                                    std::optional<PassingFailure>& passing) {
  bool ranged_answer = false;
  std::string body;
  std::optional<std::uint64_t> ranged_total;  // of a ranged answer the probe could not take
  ProbeDeadline until{real_clock()->steady_now() + std::chrono::duration_cast<SteadyDuration>(deadline)};
  std::optional<Result<EngineResponse>> answer;
  try {
    std::optional<Result<EngineResponse>> ranged = co_await ranged_probe(client, request, uri, body, ranged_total, until);
    ranged_answer = ranged.has_value();
    if (ranged) {
      answer = std::move(ranged);
    } else {
      Result<EngineResponse> plain = co_await plain_probe(client, request, uri, until);
      answer.emplace(std::move(plain));
    }
  } catch (const asio::system_error&) {
    // The deadline gave the exchange up as a cancellation does.
    if (!until.passed) throw;
  }
  if (!answer || !*answer) passing = PassingFailure{uri, false, std::nullopt};
  if (!answer) co_return Outcome::failure("timed out");
  if (!*answer) co_return std::move(*answer).error();
  const HttpHead& head = (*answer)->head;
  if (head.status < 200 || head.status > 299) {
    const bool busy = head.status == 429 || head.status == 503;
    if (busy || head.status >= 500) passing = PassingFailure{uri, true, std::nullopt};
    if (busy) passing->retry_after = readable_header(head.headers, "retry-after");
    co_return Outcome::failure("unexpected HTTP status " + std::to_string(head.status));
  }
  if (conflicting_lengths(head)) co_return Outcome::failure(std::string(kConflictingLengthsText));
  ProbeResult found = read_response(head, ranged_answer, body);
  // The file has one length: a server whose answers state two has no file
  // the transfer could be checked against.
  if (ranged_total && found.size && *ranged_total != *found.size) {
    co_return Outcome::failure(fmt::format(fmt::runtime(kContradictingLengthsText), *ranged_total, *found.size));
  }
  co_return found;
}

// The wait before the typed URL is asked again after `waits` busy answers
// over `waited`, the last naming `retry_after`: nullopt when it asks for more
// than is left of the busy limit, or the busy answers waited out are spent.
std::optional<nanoseconds> busy_wait(const std::string& retry_after, std::uint32_t waits, nanoseconds waited) {
  if (waits >= kBusyRetries || waited >= kBusyWaitLimit) return std::nullopt;
  return busy_wait_within(retry_after, waits, kBusyWaitLimit - waited, *real_clock());
}

// Sleeps `wait` unless the request is cancelled meanwhile; whether it slept it all.
Task<bool> sleep_unless_cancelled(const DownloadRequest& request, nanoseconds wait) {
  const SteadyTime until = real_clock()->steady_now() + std::chrono::duration_cast<SteadyDuration>(wait);
  for (;;) {
    if (request.cancel_flag && request.cancel_flag->load()) co_return false;
    const SteadyTime now = real_clock()->steady_now();
    if (now >= until) co_return true;
    co_await sleep_for(std::min<SteadyDuration>(until - now, std::chrono::milliseconds(100)));
  }
}

// The typed URL, asked again while it answers busy (429, 503) with a
// Retry-After within the busy limit: it exists and says when it will answer,
// so its file is waited for rather than taken from a mirror. `passing` as
// probe_uri fills it, for its last answer.
Task<Result<ProbeResult>> probe_typed_uri(const EngineClient& client, const DownloadRequest& request,
                                          nanoseconds deadline, std::optional<PassingFailure>& passing) {
  std::uint32_t waits = 0;
  nanoseconds waited{0};
  for (;;) {
    passing.reset();
    Result<ProbeResult> r = co_await probe_uri(client, request, request.url, deadline, passing);
    if (r || !passing || !passing->retry_after) co_return r;
    const std::optional<nanoseconds> wait = busy_wait(*passing->retry_after, waits, waited);
    if (!wait || !co_await sleep_unless_cancelled(request, *wait)) co_return r;
    ++waits;
    waited += *wait;
  }
}

}  // namespace

Validators head_validators(const HttpHead& head) {
  return validators_of(version_texts(head.headers), head.headers, head.url);
}

nanoseconds EngineTiming::effective_connect_timeout() const {
  return connect_timeout == nanoseconds::zero() ? nanoseconds(kDefaultConnectTimeout) : connect_timeout;
}
nanoseconds EngineTiming::effective_progress_interval() const {
  return progress_interval == nanoseconds::zero() ? nanoseconds(kDefaultProgressInterval) : progress_interval;
}
nanoseconds EngineTiming::effective_head_timeout() const {
  return head_timeout == nanoseconds::zero() ? nanoseconds(kProbeHeadTimeout) : head_timeout;
}

Result<EngineClientPtr> client_for(const DownloadRequest& request, const EngineTiming& timing,
                                   EngineClientCache& clients) {
  return clients.client(request.proxy, request.ip_family, timing.effective_connect_timeout(), request.doh_endpoint);
}

Task<Result<ProbedDownload>> probe_target(const DownloadRequest& request, const EngineTiming& timing,
                                          EngineClientCache* clients) {
  // A set http3 flag only raised a warning diagnostic (discarded): the probe
  // goes on over HTTP/1.1 exactly as without it.
  EngineClientCache own;
  auto client = client_for(request, timing, clients != nullptr ? *clients : own);
  if (!client) co_return std::move(client).error();

  std::vector<std::string> uris;
  uris.push_back(request.url);
  uris.insert(uris.end(), request.mirrors.begin(), request.mirrors.end());

  std::vector<std::string> failed;
  std::vector<PassingFailure> passing_failures;
  std::optional<Outcome> last_failure;
  for (std::size_t i = 0; i < uris.size(); ++i) {
    const std::string& uri = uris[i];
    std::optional<PassingFailure> passing;  // a mirror's busy answer is not waited for here
    Result<ProbeResult> r = Outcome::failure("no URI available");
    if (i == 0) {
      r = co_await probe_typed_uri(**client, request, timing.effective_head_timeout(), passing);
    } else {
      r = co_await probe_uri(**client, request, uri, timing.effective_head_timeout(), passing);
    }
    if (passing) passing_failures.push_back(std::move(*passing));
    if (r) {
      ProbedDownload out{request, std::move(r).value()};
      out.probe.failed_uris = std::move(failed);
      out.probe.passing_failures = std::move(passing_failures);
      if (request.expected_checksum) out.probe.checksum = request.expected_checksum;
      co_return out;
    }
    failed.push_back(uri);
    last_failure = std::move(r).error();
  }
  co_return last_failure ? *last_failure : Outcome::failure("no URI available");
}

std::string content_coding_of(const HttpHead& head) {
  const std::string* value = find_header(head.headers, "content-encoding");
  if (value == nullptr) return {};
  std::string coding;
  for (char c : *value) {
    if (c != ' ' && c != '\t') coding += fold_ascii(c);
  }
  return coding == kIdentityCoding ? std::string() : coding;
}

}  // namespace korvel
