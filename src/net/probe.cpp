/*
 * Builds one UrlProbe from at most two requests. probe_url sends a HEAD and returns its result at
 * once when it succeeded and announced byte ranges; otherwise it sends a GET for one byte and
 * prefers that answer, filling its gaps from the HEAD. A request that fails leaves its optional
 * empty, so errors never leave probe_url as errors. The two converters share common_fields and
 * differ in how they judge success, length and range support.
 */
#include "net/probe.h"

#include "core/text.h"
#include "engine/content_range.h"
#include "engine/disposition.h"

namespace korvel {
namespace {

constexpr std::uint32_t kProbeTries = 2;

// A HEAD answered with one of these is dropped whole and cannot serve as the fallback at the end.
// A 404, by contrast, is kept and returned when the GET brings nothing better.
bool head_refused(std::uint16_t status) {
  return status == 400 || status == 403 || status == 405 || status == 501;
}

// The fields both kinds of answer fill the same way.
UrlProbe common_fields(const HttpResponse& response, const HeaderTextMap& headers) {
  UrlProbe p;
  p.final_url = response.url;
  p.content_type = text_map_value(headers, "content-type").value_or("");
  p.filename = content_disposition_filename(text_map_value(headers, "content-disposition"));
  p.digest = etag_digest(headers);
  p.status = response.status;
  return p;
}

}  // namespace

UrlProbe probe_from_head_response(const HttpResponse& response) {
  const HeaderTextMap headers = header_text_map(response.headers);
  UrlProbe p = common_fields(response, headers);
  p.content_length = text_map_content_length(headers);
  p.ok = response.status >= 200 && response.status <= 399;
  auto ranges = text_map_value(headers, "accept-ranges");
  p.accept_ranges = ranges && ranges->size() == 5 && iequals_ascii(*ranges, "bytes");
  return p;
}

UrlProbe probe_from_get_response(const HttpResponse& response) {
  const HeaderTextMap headers = header_text_map(response.headers);
  UrlProbe p = common_fields(response, headers);
  // The content-length of a 206 counts the part sent: for the first byte of 5000 it is 1, while
  // "bytes 0-0/5000" gives 5000. It is therefore used for a 200 alone.
  p.content_length = content_range_total(text_map_value(headers, "content-range").value_or(""));
  if (!p.content_length && response.status == 200) p.content_length = text_map_content_length(headers);
  p.ok = response.status == 200 || response.status == 206;
  p.accept_ranges = response.status == 206;
  return p;
}

Task<UrlProbe> probe_url(std::chrono::nanoseconds timeout, const HttpClients& clients, std::string url,
                         HeaderTextMap extra_headers) {
  std::optional<UrlProbe> head;
  auto head_response = co_await send_with_retry(HttpMethod::Head, url, browser_user_agent_headers(extra_headers),
                                                clients, true, kProbeTries, timeout);
  // A failed HEAD step ("HEAD probe failed for {}: {}") is a debug diagnostic only.
  if (head_response && !head_refused(head_response->status)) head = probe_from_head_response(*head_response);
  if (head && head->ok && head->accept_ranges) co_return *head;

  HeaderTextMap get_headers = browser_user_agent_headers(extra_headers);
  // Set after the extra headers are merged, so it replaces a caller's entry named "Range".
  get_headers["Range"] = "bytes=0-0";
  std::optional<UrlProbe> get;
  auto get_response = co_await send_with_retry(HttpMethod::Get, url, std::move(get_headers), clients, true,
                                               kProbeTries, timeout);
  if (get_response) get = probe_from_get_response(*get_response);

  if (get && get->ok) {
    if (head && head->ok) {
      if (!get->content_length) get->content_length = head->content_length;
      if (!get->filename) get->filename = head->filename;
      if (!get->digest) get->digest = head->digest;
    }
    co_return *get;
  }
  if (head) co_return *head;
  co_return empty_probe(std::move(url));
}

}  // namespace korvel
