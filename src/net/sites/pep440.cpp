/*
 * Parses version texts with one regex, orders them through a fixed-size key, and judges
 * requirement specifiers with that order. version_matches settles "===", "~=" and ".*" operands on
 * its own and hands the rest to compare_with. The key leaves out the local label, so
 * compare_versions ranks "1.0" and "1.0+cpu" as equal, and equal and compare_with look at the
 * label separately.
 */
#include "net/sites/pep440.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "core/regex.h"

namespace korvel {

namespace {

// Longer words stand before their own prefixes, as in "preview|pre". For
// "1!2.0rc1.post2.dev3+abc.1" the groups hold epoch 1, release 2.0, rc 1, post 2, dev 3 and local
// abc.1; "1.0-1" fills post_dash instead of post.
const LazyRegex pep440_regex(
    R"((?ix)^v?(?:(?P<epoch>\d+)!)?(?P<release>\d+(?:\.\d+)*)(?:(?P<pre>alpha|beta|preview|pre|rc|a|b|c)[-_.]?(?P<pre_n>\d*))?(?:(?:-(?P<post_dash>\d+)|\.?(?P<post>post|rev|r)[-_.]?(?P<post_n>\d*)))?(?:\.?(?P<dev>dev)[-_.]?(?P<dev_n>\d*))?(?:\+(?P<local>[A-Za-z0-9]+(?:[-_.][A-Za-z0-9]+)*))?$)",
    "PEP 440 regex must compile");

std::optional<std::uint64_t> read_u64(std::string_view digits) {
  std::uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, n);
  // The whole text must be digits that fit 64 bits; 18446744073709551616 is one too large and
  // gives nullopt.
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return n;
}

// A matched group's number; 0 when the group is empty, absent or too large.
std::uint64_t number_or_zero(const RegexMatch& m, std::string_view group) {
  auto text = m.named(group);
  return text ? read_u64(*text).value_or(0) : 0;
}

std::string normalize_pre_kind(std::string_view word) {
  const std::string lower = ascii_lower(word);
  if (lower == "c" || lower == "pre" || lower == "preview") return "rc";
  if (lower == "alpha") return "a";
  if (lower == "beta") return "b";
  return lower;
}

std::optional<std::vector<std::uint64_t>> read_release(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    auto n = read_u64(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    // Unlike the other numbers, one that overflows here rejects the whole version.
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// A local label's segments: lower-cased, numbers without leading zeros.
std::vector<std::string> read_local(std::string_view text) {
  std::vector<std::string> out;
  std::string segment;
  // Runs one step past the end so that the last segment is flushed as well.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.' && text[i] != '-' && text[i] != '_') {
      segment.push_back(text[i]);
      continue;
    }
    if (std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // The cap at size() - 1 keeps one digit: "007" gives "7" and "000" gives "0". The regex lets
      // no empty segment through, so the subtraction cannot wrap.
      segment.erase(0, std::min(segment.find_first_not_of('0'), segment.size() - 1));
    }
    out.push_back(ascii_lower(segment));
    segment.clear();
  }
  return out;
}

// The release number at `i`, zero past its end.
std::uint64_t release_at(const std::vector<std::uint64_t>& release, std::size_t i) {
  return i < release.size() ? release[i] : 0;
}

// Whether `v`, its release padded with zeros, begins with the epoch and the
// `count` first release numbers of `prefix`.
bool prefix_match(const Pep440Version& v, const Pep440Version& prefix, std::size_t count) {
  if (v.epoch != prefix.epoch) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (release_at(v.release, i) != release_at(prefix.release, i)) return false;
  }
  return true;
}

// The same epoch and release (padded with zeros): the same base version.
bool same_base(const Pep440Version& a, const Pep440Version& b) {
  return prefix_match(a, b, std::max(a.release.size(), b.release.size()));
}

bool is_prerelease(const Pep440Version& v) { return v.pre.has_value() || v.dev.has_value(); }

// "1.4.*": a release alone before the wildcard.
std::optional<Pep440Version> wildcard_prefix(std::string_view operand) {
  if (operand.size() < 2 || !operand.ends_with(".*")) return std::nullopt;
  auto prefix = parse_pep440_version(operand.substr(0, operand.size() - 2));
  if (!prefix || prefix->pre || prefix->post || prefix->dev || !prefix->local.empty()) return std::nullopt;
  return prefix;
}

bool compatible_release(std::string_view operand, const Pep440Version& v) {
  auto spec = parse_pep440_version(operand);
  if (!spec || spec->release.size() < 2 || !spec->local.empty()) return false;
  // The last release number of the specifier may grow: "~=1.4.2" takes 1.4.9 but not 1.5, and
  // "~=1.4" takes 1.9 but not 2.0.
  return compare_versions(v, *spec) >= 0 && prefix_match(v, *spec, spec->release.size() - 1);
}

bool equal(const Pep440Version& v, const Pep440Version& spec) {
  // One-sided: "==1.0" accepts 1.0+cpu, but "==1.0+cpu" refuses 1.0.
  return compare_versions(v, spec) == 0 && (spec.local.empty() || v.local == spec.local);
}

// The first entry that starts the specifier wins, so ">=" and "<=" must precede ">" and "<".
constexpr std::string_view kOperators[] = {"==", "!=", ">=", "<=", ">", "<"};

bool compare_with(std::string_view op, const Pep440Version& v, const Pep440Version& spec) {
  const int order = compare_versions(v, spec);
  // "<1.0" refuses 1.0rc1, which has the same base, yet takes 0.9rc1; "<1.0rc2" takes 1.0rc1.
  if (op == "<") return order < 0 && (is_prerelease(spec) || !is_prerelease(v) || !same_base(v, spec));
  if (op == ">") {
    // With another base the order decides, so ">1.0" takes 1.0.1. On the same base it refuses
    // 1.0.post1, while ">1.0.post1" takes 1.0.post2.
    if (order <= 0 || !same_base(v, spec)) return order > 0;
    return (spec.post || !v.post) && v.local.empty();
  }
  if (op == "==") return equal(v, spec);
  if (op == "!=") return !equal(v, spec);
  if (op == ">=") return order >= 0;
  return order <= 0;  // "<="
}

bool has_blank(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
}

}  // namespace

std::optional<Pep440Version> parse_pep440_version(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  auto m = pep440_regex->search(trimmed);
  if (!m) return std::nullopt;
  // The release group is not optional, so any match sets it.
  auto release = read_release(*m->named("release"));
  if (!release) return std::nullopt;
  Pep440Version v;
  v.release = std::move(*release);
  if (auto pre = m->named("pre")) v.pre.emplace(normalize_pre_kind(*pre), number_or_zero(*m, "pre_n"));
  if (m->named("post_dash")) {
    v.post = number_or_zero(*m, "post_dash");
  } else if (m->named("post")) {
    v.post = number_or_zero(*m, "post_n");
  }
  if (m->named("dev")) v.dev = number_or_zero(*m, "dev_n");
  if (auto local = m->named("local")) v.local = read_local(*local);
  v.epoch = number_or_zero(*m, "epoch");
  v.text = std::string(trimmed);
  return v;
}

VersionKey version_key(const Pep440Version& v) {
  VersionKey k;
  k.epoch = v.epoch;
  // Unfilled places stay zero, which makes "1.0" and "1.0.0" equal; numbers past the eighth have
  // no effect on the order.
  std::copy_n(v.release.begin(), std::min<std::size_t>(v.release.size(), k.release.size()), k.release.begin());
  if (v.pre) {
    const std::string& kind = v.pre->first;
    k.phase = kind == "a" ? -2 : kind == "b" ? -1 : 0;
    k.pre_n = v.pre->second;
  } else if (v.dev) {
    k.phase = -3;
  } else {
    k.phase = v.post ? 2 : 1;
  }
  k.post = v.post.value_or(0);
  k.dev = v.dev.value_or(0);
  return k;
}

int compare_versions(const Pep440Version& a, const Pep440Version& b) {
  // The defaulted operator compares members in declaration order, so reordering VersionKey changes
  // the sort. The epoch leads: 1!1.0 comes after 2.0.
  const auto order = version_key(a) <=> version_key(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool version_matches(std::string_view specifier, const Pep440Version& v) {
  const std::string_view spec = trim_unicode(specifier);
  // Tested ahead of the operator table, where "==" would claim it. The text counts as written:
  // "===1.0" refuses 1.0.0.
  if (spec.size() >= 3 && spec.starts_with("===")) return ascii_lower(trim_unicode(spec.substr(3))) == ascii_lower(v.text);
  if (spec.starts_with("~=")) return compatible_release(spec.substr(2), v);

  auto op = std::find_if(std::begin(kOperators), std::end(kOperators),
                         [&](std::string_view o) { return spec.starts_with(o); });
  if (op == std::end(kOperators)) return true;
  const std::string_view operand = trim_unicode(spec.substr(op->size()));

  if (operand.ends_with(".*")) {
    auto prefix = wildcard_prefix(operand);
    if (!prefix) return false;
    const bool has = prefix_match(v, *prefix, prefix->release.size());
    return *op == "!=" ? !has : has;
  }
  auto other = parse_pep440_version(operand);
  if (!other) return false;
  return compare_with(*op, v, *other);
}

bool is_valid_specifier(std::string_view op, std::string_view version) {
  if (op == "===") return !version.empty() && !has_blank(version);
  // Other operators fall through to the version parser, which rejects the ".*".
  if ((op == "==" || op == "!=") && wildcard_prefix(version)) return true;
  // parse_pep440_version trims its input, so surrounding blanks have to be refused here.
  if (version != trim_unicode(version)) return false;
  const std::optional<Pep440Version> v = parse_pep440_version(version);
  if (!v) return false;
  if (op == "==" || op == "!=") return true;
  if (!v->local.empty()) return false;
  if (op == "~=") return v->release.size() >= 2;
  return op == "<=" || op == ">=" || op == "<" || op == ">";
}

bool allows_prereleases(const std::vector<std::string_view>& specifiers) {
  return std::any_of(specifiers.begin(), specifiers.end(), [](std::string_view spec) {
    spec = trim_unicode(spec);
    if (spec.starts_with("!=")) return false;
    // Drops the operator characters; the cap at size() covers an empty text or one made of
    // operators, for which find_first_not_of returns npos.
    spec.remove_prefix(std::min(spec.find_first_not_of("=<>~"), spec.size()));
    if (spec.ends_with(".*")) spec.remove_suffix(2);
    const std::optional<Pep440Version> v = parse_pep440_version(spec);
    return v && is_prerelease(*v);
  });
}

}  // namespace korvel
