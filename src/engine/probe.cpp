#include "engine/probe.h"

#include <curl/curl.h>

#include <limits>

#include "core/text.h"
#include "core/url_helpers.h"
#include "engine/checksum.h"
#include "engine/engine_client.h"
#include "engine/segment_worker.h"
#include "engine/state.h"

namespace korvel {

namespace {

using std::chrono::nanoseconds;

// A value the probe reads itself counts only when it is visible ASCII or tabs.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> readable_header(const HeaderMap& headers, std::string_view name) {
  auto v = headers.first(name);
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

// A cookie text usable as a header value: no control byte but tab, no DEL.
bool is_valid_cookie(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool host_in(const std::optional<std::string>& host, const std::vector<std::string>& hosts) {
  if (!host) return false;
  for (const auto& h : hosts)
    if (iequals_ascii(h, *host)) return true;
  return false;
}

// The headers sent to one URI of the probe.
HeaderMap probe_headers(const DownloadRequest& request, const std::string& uri) {
  const std::string& origin = credentials_origin_url(request);
  HeaderMap headers = strip_cross_host_credentials(request.headers, origin, uri);
  headers.erase("range");  // the probe always asks for the whole resource
  if (request.cookies && host_in(url_host(uri), request.cookie_hosts) && same_origin(origin, uri) &&
      is_valid_cookie(*request.cookies)) {
    headers.set("cookie", *request.cookies);
  }
  return headers;
}

ProbeResult read_answer(const HttpHead& head) {
  HeaderMap headers;
  for (const auto& [name, value] : head.headers) headers.append(name, value);
  ProbeResult r;
  r.final_url = head.url;
  if (auto cl = readable_header(headers, "content-length")) r.size = parse_content_length(*cl);
  if (auto ar = readable_header(headers, "accept-ranges")) r.accept_ranges = iequals_ascii(trim_ascii(*ar), "bytes");
  r.content_type = readable_header(headers, "content-type");
  r.validators = validators_from_headers(readable_header(headers, "etag"), readable_header(headers, "last-modified"),
                                         readable_header(headers, "date"), url_host(head.url));
  r.checksum = expected_digest_from_headers(headers);
  r.suggested_name = filename_from_disposition(readable_header(headers, "content-disposition"), head.url);
  r.single_stream = !r.size || !r.accept_ranges;
  return r;
}

// The plain GET of one URI: its head only, the body never read (the connection
// closes).
Task<Result<EngineResponse>> plain_probe(const EngineClient& client, const DownloadRequest& request,
                                         const std::string& uri) {
  HttpTransfer t;
  EngineGet get;
  get.url = uri;
  get.headers = probe_headers(request, uri);
  get.request_url = credentials_origin_url(request);
  get.on_head = [](const HttpHead&) { return HeadAction::Stop; };
  // Only the head is read, so a malformed length must not fail the exchange.
  curl_easy_setopt(t.easy(), CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  Result<EngineResponse> answer = co_await engine_get(client, t, get);
  co_return answer;
}

// The largest body a ranged probe reads to keep its connection.
constexpr std::uint64_t kRangedProbeBody = 64;

// A 206 that answers "bytes=0-0" and carries everything the plain answer
// would: the total in Content-Range, and no digest (a digest on a partial
// answer may be the part's).
bool usable_ranged_answer(const HttpHead& head) {
  if (head.status != 206) return false;
  const std::string* range = find_header(head.headers, "content-range");
  const auto r = range ? parse_content_range(*range) : std::nullopt;
  if (!r || r->first != 0 || r->last != 0) return false;
  HeaderMap headers;
  for (const auto& [name, value] : head.headers) headers.append(name, value);
  return !expected_digest_from_headers(headers);
}

// The GET of one URI asking for its first byte: a server that serves ranges
// sends one byte, read to the end so the connection stays open for the
// transfer, instead of a whole body the probe drops. A 200 answer is the plain
// answer itself (head only); nullopt means the plain GET must decide.
Task<std::optional<Result<EngineResponse>>> ranged_probe(const EngineClient& client, const DownloadRequest& request,
                                                         const std::string& uri) {
  HttpTransfer t;
  EngineGet get;
  get.url = uri;
  get.headers = probe_headers(request, uri);
  get.headers.set("range", std::string(kProbeRange));
  get.request_url = credentials_origin_url(request);
  get.on_head = [](const HttpHead& head) {
    return usable_ranged_answer(head) ? HeadAction::Continue : HeadAction::Stop;
  };
  std::uint64_t body = 0;
  get.on_body = [&body](const char*, std::size_t n) -> std::size_t {
    body += n;
    return body <= kRangedProbeBody ? n : 0;  // a longer body aborts the exchange
  };
  Result<EngineResponse> answer = co_await engine_get(client, t, get);
  if (!answer) co_return std::nullopt;
  const HttpHead& head = answer->head;
  if (head.status != 200 && answer->stopped_at_head) co_return std::nullopt;  // not a usable 206
  co_return std::optional<Result<EngineResponse>>(std::move(answer));
}

// The findings of a usable answer: a ranged one takes its size from the
// Content-Range total; serving the range is its range support.
ProbeResult read_response(const HttpHead& head, bool ranged) {
  ProbeResult r = read_answer(head);
  if (!ranged || head.status != 206) return r;
  r.size = parse_content_range(*find_header(head.headers, "content-range"))->length;
  r.accept_ranges = true;
  r.single_stream = !r.size;
  return r;
}

// One URI: the answer's findings, or the failure text of this URI.
Task<Result<ProbeResult>> probe_uri(const EngineClient& client, const DownloadRequest& request,
                                    const std::string& uri, nanoseconds deadline) {
  bool ranged_answer = false;
  auto ask = [&]() -> Task<Result<EngineResponse>> {
    std::optional<Result<EngineResponse>> ranged = co_await ranged_probe(client, request, uri);
    ranged_answer = ranged.has_value();
    if (ranged) co_return std::move(*ranged);
    Result<EngineResponse> plain = co_await plain_probe(client, request, uri);
    co_return plain;
  };
  auto answer = co_await with_timeout(ask(), std::chrono::duration_cast<SteadyDuration>(deadline));
  if (!answer) co_return Outcome::failure("timed out");
  if (!*answer) co_return std::move(*answer).error();
  const HttpHead& head = (*answer)->head;
  if (head.status < 200 || head.status > 299) {
    co_return Outcome::failure("unexpected HTTP status " + std::to_string(head.status));
  }
  co_return read_response(head, ranged_answer);
}

}  // namespace

nanoseconds EngineTiming::effective_connect_timeout() const {
  return connect_timeout == nanoseconds::zero() ? nanoseconds(kDefaultConnectTimeout) : connect_timeout;
}
nanoseconds EngineTiming::effective_progress_interval() const {
  return progress_interval == nanoseconds::zero() ? nanoseconds(kDefaultProgressInterval) : progress_interval;
}
nanoseconds EngineTiming::effective_head_timeout() const {
  return head_timeout == nanoseconds::zero() ? nanoseconds(kProbeHeadTimeout) : head_timeout;
}

Task<Result<ProbedDownload>> probe_target(const DownloadRequest& request, const EngineTiming& timing) {
  // A set http3 flag only raised a warning diagnostic (discarded): the probe
  // goes on over HTTP/1.1 exactly as without it.
  auto client = build_engine_client(request.proxy, request.ip_family, timing.effective_connect_timeout(),
                                    request.doh_endpoint);
  if (!client) co_return std::move(client).error();

  std::vector<std::string> uris;
  uris.push_back(request.url);
  uris.insert(uris.end(), request.mirrors.begin(), request.mirrors.end());

  std::vector<std::string> failed;
  std::optional<Outcome> last_failure;
  for (const auto& uri : uris) {
    auto r = co_await probe_uri(**client, request, uri, timing.effective_head_timeout());
    if (r) {
      ProbedDownload out{request, std::move(r).value()};
      out.probe.failed_uris = std::move(failed);
      if (request.expected_checksum) out.probe.checksum = request.expected_checksum;
      co_return out;
    }
    failed.push_back(uri);
    last_failure = std::move(r).error();
  }
  co_return last_failure ? *last_failure : Outcome::failure("no URI available");
}

std::string percent_decode_filename(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8_lossy(bytes);
}

namespace {

// The text after `key` up to the next ";", trimmed, without surrounding quotes.
std::optional<std::string_view> disposition_param(std::string_view value, std::string_view key) {
  auto at = value.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + key.size());
  rest = rest.substr(0, rest.find(';'));
  rest = trim_unicode(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return rest;
}

std::optional<std::string> url_path(std::string_view url) {
  CURLU* u = curl_url();
  std::string copy(url);
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* path = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) {
      out = path;
      curl_free(path);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string filename_from_disposition(const std::optional<std::string>& disposition, std::string_view url) {
  if (disposition) {
    if (auto starred = disposition_param(*disposition, "filename*=")) {
      auto quotes = starred->find("''");
      if (quotes != std::string_view::npos) return percent_decode_filename(starred->substr(quotes + 2));
    }
    if (auto plain = disposition_param(*disposition, "filename=")) {
      if (!plain->empty()) return std::string(*plain);
    }
  }
  if (auto path = url_path(url); path && path->starts_with("/")) {
    std::string_view p(*path);
    std::string_view last = p.substr(p.rfind('/') + 1);
    if (!last.empty()) return percent_decode_filename(last);
  }
  return "download";
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace korvel
