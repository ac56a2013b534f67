#include "net/sites/pep440.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "core/regex.h"

namespace korvel {

namespace {

const LazyRegex pep440_regex(
    R"((?ix)^v?(?:(?P<epoch>\d+)!)?(?P<release>\d+(?:\.\d+)*)(?:(?P<pre>alpha|beta|preview|pre|rc|a|b|c)[-_.]?(?P<pre_n>\d*))?(?:(?:-(?P<post_dash>\d+)|\.?(?P<post>post|rev|r)[-_.]?(?P<post_n>\d*)))?(?:\.?(?P<dev>dev)[-_.]?(?P<dev_n>\d*))?(?:\+[A-Za-z0-9_.-]+)?$)",
    "PEP 440 regex must compile");

std::optional<std::uint64_t> read_u64(std::string_view digits) {
  std::uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, n);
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
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool release_starts_with(const std::vector<std::uint64_t>& release, const std::uint64_t* prefix,
                         std::size_t count) {
  return release.size() >= count && std::equal(prefix, prefix + count, release.begin());
}

bool compatible_release(std::string_view operand, const Pep440Version& v) {
  auto spec = parse_pep440_version(operand);
  if (!spec || spec->release.size() < 2) return false;
  return compare_versions(v, *spec) >= 0 &&
         release_starts_with(v.release, spec->release.data(), spec->release.size() - 1);
}

constexpr std::string_view kOperators[] = {"==", "!=", ">=", "<=", ">", "<"};

bool compare_with(std::string_view op, int order) {
  if (op == "<") return order < 0;
  if (op == ">") return order > 0;
  if (op == "==") return order == 0;
  if (op == "!=") return order != 0;
  if (op == ">=") return order >= 0;
  return order <= 0;  // "<="
}

}  // namespace

std::optional<Pep440Version> parse_pep440_version(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  auto m = pep440_regex->search(trimmed);
  if (!m) return std::nullopt;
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
  v.epoch = number_or_zero(*m, "epoch");
  v.text = std::string(trimmed);
  return v;
}

VersionKey version_key(const Pep440Version& v) {
  VersionKey k;
  k.epoch = v.epoch;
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
  const auto order = version_key(a) <=> version_key(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool version_matches(std::string_view specifier, const Pep440Version& v) {
  const std::string_view spec = trim_unicode(specifier);
  if (spec.size() >= 3 && spec.starts_with("===")) return trim_unicode(spec.substr(3)) == v.text;
  if (spec.starts_with("~=")) return compatible_release(spec.substr(2), v);

  auto op = std::find_if(std::begin(kOperators), std::end(kOperators),
                         [&](std::string_view o) { return spec.starts_with(o); });
  if (op == std::end(kOperators)) return true;
  const std::string_view operand = trim_unicode(spec.substr(op->size()));

  if (operand.size() >= 2 && operand.ends_with(".*")) {
    auto prefix = parse_pep440_version(operand.substr(0, operand.size() - 2));
    if (!prefix) return false;
    const bool has = release_starts_with(v.release, prefix->release.data(), prefix->release.size());
    return *op == "!=" ? !has : has;
  }
  auto other = parse_pep440_version(operand);
  if (!other) return false;
  return compare_with(*op, compare_versions(v, *other));
}

}  // namespace korvel
