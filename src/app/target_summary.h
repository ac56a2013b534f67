// What the program shows and records about one target: the summary carried by
// the target_classified record and that record itself (for the info command
// and the download road: "filename_hint", "content_length" and
// "accept_ranges" null when absent, never left out; besides the masking of
// every output line, a password in the user information of the target or the
// clean URL is shown as "***", in both forms), the target type text of results
// and history rows, the fallback file name of a URL, and the host of a URL.
// Pure functions over a target text and its classification; none of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "events/event_record.h"
#include "net/routing.h"

namespace korvel {

struct TargetSummary {
  std::string target_type{};                 // target_type_name of the classification
  std::string clean_url{};                   // the classification's URL or text, trimmed
  std::optional<std::string> filename_hint{};  // always filled by summarize_target
  std::optional<std::int64_t> content_length{};
  std::optional<bool> accept_ranges{};

  bool operator==(const TargetSummary&) const = default;
};

// "Torrent", "Direct", "Stream", "Search", "Github", "Hf", "IpSw", "Pypi", "Brew".
std::string_view target_kind_name(TargetKind kind);

// "direct", "torrent", or the kind's name in lower case ("stream", "hf", ...).
std::string target_type_name(const ClassifiedTarget& target);

// The text after the last "/", cut at its first "?"; "download.bin" when the
// part after the last "/" is empty. For a URL without a path that part is the
// authority: a password in it is masked ("user:***@host"), as wherever a URL
// is shown, since the name reaches the records, the file and the history.
std::string url_file_name(std::string_view text);

// The host of an absolute URL as its serialisation writes it (lower case,
// international names in ASCII form, IPv6 in brackets), "" when none.
std::string target_url_host(std::string_view text);

TargetSummary summarize_target(std::string_view target, const ClassifiedTarget& classified);

// The record, timestamped now, with the URL passwords masked.
RoadTargetClassifiedRecord target_classified_record(std::string_view target,
                                                    const TargetSummary& summary);

// The record's JSON line with the given timestamp, line feed included; masked
// with the token variables and the secrets registered so far.
std::string write_target_classified_event(std::string_view target, double timestamp,
                                          const TargetSummary& summary);

}  // namespace korvel
