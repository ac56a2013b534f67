/*
 * Derives what is shown and recorded about a target from its text and its classification.
 * summarize_target gathers the type name, the cleaned URL and a file name, plus the length and
 * range support that only a direct target carries. The clean URL stays unmasked in the summary;
 * masking is applied when the record is built from it.
 */
#include "app/target_summary.h"

#include <array>
#include <limits>

#include "core/text.h"
#include "core/url.h"
#include "core/url_helpers.h"
#include "events/event_json.h"

namespace korvel {

namespace {

// Indexed by the numeric value of TargetKind, so the order must match the enumerators and a new
// kind needs an entry here.
constexpr std::array<std::string_view, 9> kKindNames = {
    "Torrent", "Direct", "Stream", "Search", "Github", "Hf", "IpSw", "Pypi", "Brew"};

// Visitor that picks the text member of whichever alternative is held. std::visit needs an
// overload for each one, so an alternative added without its own fails to compile.
struct ClassifiedText {
  std::string_view operator()(const DirectTarget& t) const { return t.url; }
  std::string_view operator()(const MediaTarget& t) const { return t.text; }
  std::string_view operator()(const SiteTarget& t) const { return t.text; }
  std::string_view operator()(const TorrentTarget& t) const { return t.text; }
};

}  // namespace

std::string_view target_kind_name(TargetKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string target_type_name(const ClassifiedTarget& target) {
  if (std::holds_alternative<DirectTarget>(target)) return "direct";
  if (std::holds_alternative<TorrentTarget>(target)) return "torrent";
  return ascii_lower(target_kind_name(target_kind(target)));
}

std::string url_file_name(std::string_view target) {
  const std::string masked = masked_url_text(target);
  const std::string_view text = masked;
  const std::size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty()) return "download.bin";
  return std::string(last.substr(0, last.find('?')));
}

std::string target_url_host(std::string_view text) {
  // A URL needs its scheme: "//host/path" is relative and has no host here.
  if (trim_unicode(text).starts_with("//")) return {};
  return url_host(text).value_or(std::string());
}

TargetSummary summarize_target(std::string_view target, const ClassifiedTarget& classified) {
  TargetSummary summary;
  const auto* direct = std::get_if<DirectTarget>(&classified);
  summary.filename_hint = (direct && direct->filename_hint) ? *direct->filename_hint
                                                            : url_file_name(target);
  summary.target_type = target_type_name(classified);
  std::string_view text = trim_unicode(std::visit(ClassifiedText{}, classified));
  // The fallback is the target as given, untrimmed, when the classification has no text left after
  // trimming.
  summary.clean_url = text.empty() ? std::string(target) : std::string(text);
  if (direct) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A length above the signed 64-bit maximum is left absent, since the cast would make it
    // negative.
    if (direct->content_length && *direct->content_length <= kMax)
      summary.content_length = static_cast<std::int64_t>(*direct->content_length);
    summary.accept_ranges = direct->accept_ranges;
  }
  return summary;
}

RoadTargetClassifiedRecord target_classified_record(std::string_view target,
                                                    const TargetSummary& summary) {
  return RoadTargetClassifiedRecord{.target = masked_url_text(target),
                                    .target_type = summary.target_type,
                                    .clean_url = masked_url_text(summary.clean_url),
                                    .filename_hint = summary.filename_hint,
                                    .content_length = summary.content_length,
                                    .accept_ranges = summary.accept_ranges};
}

std::string write_target_classified_event(std::string_view target, double timestamp,
                                          const TargetSummary& summary) {
  RoadTargetClassifiedRecord record = target_classified_record(target, summary);
  // Set after the record is built, because building it stamps the current time.
  record.timestamp = timestamp;
  return event_to_json_line(record);
}

}  // namespace korvel
