/*
 * Turns checksum text from two sources into a Hash. User text is trimmed, split from an optional
 * algorithm word and decoded as hex. Header values are split at commas and decoded as Base64 into
 * a candidate list, from which one entry is chosen. Both paths accept a digest only when its byte
 * count equals the algorithm's digest length, so a returned Hash has a matching pair.
 */
#include "engine/checksum.h"

#include <algorithm>
#include <array>

#include "core/base64.h"
#include "core/text.h"

namespace korvel {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The first run of characters that are not Unicode white space.
std::string_view first_word(std::string_view s) {
  std::size_t pos = 0, begin = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    // Bytes that do not decode as a character count as non-space, so they stay in the word instead
    // of ending it.
    const auto cp = utf8_next(s, pos);
    const bool space = cp && is_unicode_space(*cp);
    if (begin == std::string_view::npos) {
      if (!space) begin = at;
    } else if (space) {
      return s.substr(begin, at - begin);
    }
  }
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin);
}

// Bare hex carries no name, so its size picks the algorithm: 64 hex digits decode to 32 bytes, the
// length of a SHA-256 digest.
std::optional<HashAlgo> algo_for_length(std::size_t n) {
  for (HashAlgo a : kHashAlgos) {
    if (digest_length(a) == n) return a;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Hash> parse_checksum_spec(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  std::optional<std::string> name;
  std::string_view digest_part = trimmed;
  const auto sep = trimmed.find_first_of(":=");
  if (sep != std::string_view::npos) {
    const std::string_view before = trimmed.substr(0, sep);
    // A separator counts only after a plain word. In "<hex>  a:b" the text before the colon
    // contains blanks, so the colon belongs to the rest of the line and the whole text is read as
    // bare hex.
    if (std::all_of(before.begin(), before.end(), is_name_char)) {
      name = remove_dashes(ascii_lower(before));
      digest_part = trimmed.substr(sep + 1);
    }
  }
  const std::string_view digits = first_word(digest_part);
  if (digits.empty()) return std::nullopt;
  auto bytes = from_hex(digits);
  if (!bytes) return std::nullopt;
  std::optional<HashAlgo> algo =
      name ? hash_algo_from_short_word(*name) : algo_for_length(bytes->size());
  // A named algorithm must fit as well: "sha256:" with 40 digits gives 20 bytes and is rejected.
  if (!algo || digest_length(*algo) != bytes->size()) return std::nullopt;
  return Hash{*algo, std::move(*bytes)};
}

namespace {

// Header names of digest fields and the algorithm each member name selects.
struct DigestName {
  std::string_view name;
  HashAlgo algo;
};
constexpr std::array<DigestName, 5> kDigestNames = {{
    {"md5", HashAlgo::Md5},
    {"sha", HashAlgo::Sha1},
    {"sha-1", HashAlgo::Sha1},
    {"sha-256", HashAlgo::Sha256},
    {"sha-512", HashAlgo::Sha512},
}};

// Structured header fields wrap a byte sequence in colons (":<base64>:"), while older forms have
// none; both reduce to the same text.
std::string_view strip_colons(std::string_view s) {
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  return s;
}

// Adds a candidate when the text decodes to the algorithm's digest length.
void add_candidate(std::vector<Hash>& out, HashAlgo algo, std::string_view encoded) {
  auto bytes = base64_decode_strict(strip_colons(trim_ascii(encoded)));
  if (bytes && bytes->size() == digest_length(algo)) out.push_back({algo, std::move(*bytes)});
}

template <class F>
void for_each_member(std::string_view value, F&& f) {
  // An empty value still calls f once, with an empty member, so callbacks must tolerate one.
  while (true) {
    const auto comma = value.find(',');
    f(trim_ascii(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

void digest_field_candidates(std::vector<Hash>& out, std::string_view value) {
  if (!is_visible_header_value(value)) return;
  for_each_member(value, [&](std::string_view member) {
    // Splitting at the first "=" leaves Base64 padding at the end of the member intact.
    const auto eq = member.find('=');
    if (eq == std::string_view::npos) return;
    const std::string name = ascii_lower(trim_ascii(member.substr(0, eq)));
    if (name.empty()) return;
    for (const auto& dn : kDigestNames) {
      if (dn.name == name) add_candidate(out, dn.algo, member.substr(eq + 1));
    }
  });
}

}  // namespace

std::optional<Hash> expected_digest_from_headers(HeaderView headers) {
  std::vector<Hash> candidates;
  for (auto v : headers.all("repr-digest")) digest_field_candidates(candidates, v);
  for (auto v : headers.all("digest")) digest_field_candidates(candidates, v);
  if (auto md5 = headers.first("content-md5"); md5 && is_visible_header_value(*md5)) {
    add_candidate(candidates, HashAlgo::Md5, *md5);
  }
  for (auto v : headers.all("x-goog-hash")) {
    if (!is_visible_header_value(v)) continue;
    for_each_member(v, [&](std::string_view member) {
      if (member.starts_with("md5=")) add_candidate(candidates, HashAlgo::Md5, member.substr(4));
    });
  }
  const Hash* best = nullptr;
  for (const auto& c : candidates) {
    // With ">=" a later equal replaces an earlier one, so the order of the reads above matters: a
    // SHA-256 in "digest" beats one in "repr-digest". The comparison relies on HashAlgo being
    // declared from weakest to strongest.
    if (!best || c.algo >= best->algo) best = &c;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace korvel
