/*
 * Compares header texts to tell versions apart: tags first, stripped to their core, then dates
 * where the tags leave the question open.
 */
#include "engine/versions.h"

#include "core/http_date.h"
#include "core/text.h"

namespace korvel {

bool is_strong_tag(std::string_view t) {
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  return t.size() >= 2 && t.front() == '"' && t.back() == '"' &&
         t.substr(1, t.size() - 2).find('"') == std::string_view::npos;
}

std::string_view etag_core(std::string_view tag) {
  tag = trim_unicode(tag);
  if (tag.starts_with("W/") || tag.starts_with("w/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  return tag;
}

bool same_etag(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && etag_core(*a) == etag_core(*b);
}

bool names_held_tag(const Validators& held, const Validators& texts,
                    const std::optional<std::string>& etag) {
  return same_etag(held.etag ? held.etag : texts.etag, etag);
}

bool another_version(const Validators& held, const Validators& texts,
                     const std::optional<std::string>& etag,
                     const std::optional<std::string>& last_modified) {
  // Both sides need a tag here: same_etag is false for an absent one, which would read as a
  // change.
  if (etag && (held.etag || texts.etag)) {
    if (!names_held_tag(held, texts, etag)) return true;
    // A weak match, such as held "abc" against W/"abc", does not settle it: the dates below still
    // decide.
    if (held.etag && is_strong_tag(trim_unicode(*etag))) return false;  // one strong tag: one version
  }
  const std::optional<std::string>& date_was =
      held.last_modified ? held.last_modified : texts.last_modified;
  if (!date_was || !last_modified) return false;
  const auto was = parse_http_date(*date_was);
  const auto now = parse_http_date(*last_modified);
  // Parsed dates compare as times, so two spellings of one time match; if either fails to parse,
  // the trimmed texts decide.
  if (was && now) return *was != *now;
  return trim_unicode(*last_modified) != trim_unicode(*date_was);
}

}  // namespace korvel
