#include "app/transfer_request.h"

#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/quoted_form.h"
#include "core/rate.h"
#include "core/text.h"
#include "core/url.h"
#include "engine/checksum.h"

namespace korvel {
namespace {

Result<ParsedUrl> parse_target_url(std::string_view url) {
  UrlParse parsed = parse_absolute_url(url);
  if (auto* failure = std::get_if<UrlParseFailure>(&parsed)) {
    return Outcome::usage(
        fmt::format("invalid download URL {}: {}", quoted_form(masked_url_text(url)), failure->message));
  }
  return std::get<ParsedUrl>(std::move(parsed));
}

std::vector<std::string> parsed_mirrors(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    UrlParse parsed = parse_absolute_url(text);
    if (auto* url = std::get_if<ParsedUrl>(&parsed)) out.push_back(url->text);
  }
  return out;
}

bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

// The origin that may receive the credentials: the URL the user gave when it
// parses, its text as given otherwise (an origin nothing matches). Mostly the
// given URL is the one fetched, already read.
void set_credentials_origin(DownloadRequest& request, const ParsedUrl& fetched, std::string_view fetched_text,
                            std::string_view given_url, bool cookie) {
  std::string host = fetched.host;
  if (given_url == fetched_text) {
    request.credentials_url = fetched.text;
  } else if (!given_url.empty()) {
    UrlParse parsed = parse_absolute_url(given_url);
    const auto* given = std::get_if<ParsedUrl>(&parsed);
    request.credentials_url = given ? given->text : std::string(given_url);
    host = given ? given->host : std::string();
  }
  if (cookie && !host.empty()) request.cookie_hosts = {host};
}

std::uint32_t connection_count(std::int64_t value) {
  if (value <= 1) return 1;
  if (value >= 16) return 16;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<std::optional<std::uint64_t>> rate_limit_from_option(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::uint64_t>();
  Result<ByteRate> rate = parse_rate_str(*text);
  if (!rate) return std::move(rate).error();
  const double r = *rate;
  if (std::isnan(r) || !(r > 0.0)) return std::optional<std::uint64_t>();
  const double rounded = std::max(std::round(r), 1.0);  // halves away from zero
  constexpr double kLimit = 18446744073709551616.0;       // 2^64
  if (rounded >= kLimit) return std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(rounded));
}

Result<HeaderEntries> parse_header_entries(const std::vector<std::string>& entries) {
  HeaderEntries out;
  for (const std::string& entry : entries) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) {
      return Outcome::usage(
          fmt::format("invalid --header {}: expected 'Name: Value'", quoted_form(entry)));
    }
    const std::string name(trim_unicode(std::string_view(entry).substr(0, colon)));
    std::string value(trim_unicode(std::string_view(entry).substr(colon + 1)));
    if (name.size() == 6 && iequals_ascii(name, "cookie")) {
      out.cookie = std::move(value);
      continue;
    }
    if (name.empty()) {
      return Outcome::usage(fmt::format("invalid --header {}: empty header name", quoted_form(entry)));
    }
    out.pairs[name] = std::move(value);
  }
  return out;
}

bool resume_files_present(const std::filesystem::path& dest) {
  return metadata_readable(resume_state_path(dest)) && metadata_readable(part_file_path(dest));
}

DownloadOptions download_options(const Cli& cli) {
  return DownloadOptions{cli.limit_rate, cli.checksum, cli.headers, cli.cookies,
                         cli.mirrors,    cli.proxy,    cli.doh_endpoint, cli.connections};
}

Result<DownloadRequest> build_download_request(std::string_view url, const DownloadOptions& given,
                                               const std::filesystem::path& dest,
                                               TransferOptions options, std::string_view given_url) {
  Result<ParsedUrl> target = parse_target_url(url);
  if (!target) return std::move(target).error();
  Result<std::optional<std::uint64_t>> rate_limit = rate_limit_from_option(given.limit_rate);
  if (!rate_limit) return std::move(rate_limit).error();

  std::optional<Hash> expected;
  if (given.checksum) {
    expected = parse_checksum_spec(*given.checksum);
    if (!expected) {
      return Outcome::usage(
          fmt::format("invalid checksum {}: expected [algo:]<hex>", quoted_form(*given.checksum)));
    }
  }

  Result<HeaderEntries> headers = parse_header_entries(given.headers);
  if (!headers) return std::move(headers).error();
  std::optional<std::string> cookie = std::move(headers->cookie);
  if (given.cookies) {
    const std::string_view trimmed = trim_unicode(*given.cookies);
    if (!trimmed.empty()) cookie = std::string(trimmed);
  }

  DownloadRequest request = default_download_request();
  request.rate_limit = *rate_limit;
  request.headers = build_header_map(
      headers->pairs.empty() ? std::nullopt
                             : std::optional<std::map<std::string, std::string>>(headers->pairs));
  request.url = target->text;
  request.mirrors = parsed_mirrors(given.mirrors);
  request.dest = dest;
  set_credentials_origin(request, *target, url, given_url, cookie.has_value());
  request.expected_checksum = std::move(expected);
  request.proxy = given.proxy;
  request.doh_endpoint = given.doh_endpoint;
  request.cookies = std::move(cookie);
  request.transfer_options = std::move(options);
  request.connections = connection_count(given.connections);
  request.resume = resume_files_present(dest);
  return request;
}

}  // namespace korvel
