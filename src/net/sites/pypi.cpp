/*
 * Resolves a PyPI reference to the one file that scores best for the platform. resolve_pypi reads
 * a name and perhaps a pinned version from the reference, fetches the matching JSON document, lets
 * chosen_files pick a release's file list and best_file score its entries, and copies the winner
 * into a ResolvedTarget. The reference is read twice: parse_pypi_target decides which document to
 * ask for, and reference_specifiers gives the constraints checked against it. The JSON pointers
 * passed between the helpers refer into that document, which has to outlive them.
 */
#include "net/sites/pypi.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/regex.h"
#include "net/sites/artifact_name.h"
#include "net/sites/pep440.h"
#include "core/url.h"

namespace korvel {

namespace {

using nlohmann::json;

// Covers a name with at most one operator and a plain operand. Commas, blanks, brackets, "*", "+"
// and "!" do not fit, so such texts go to the fallback in parse_requirement.
const LazyRegex pypi_specifier_regex(R"(^([A-Za-z0-9_\-\.]+)(?:([=><~@]+)([A-Za-z0-9_\-\.]+))?$)",
                                     "PyPI specifier regex must compile");
const LazyRegex normalize_regex("[-_.]+", "normalize regex must compile");

// Hosts whose project pages name a package: the PyPI web site and its former site.
constexpr std::string_view kProjectPageMarkers[] = {"pypi.org/project/", "pypi.python.org/pypi/"};
constexpr std::string_view kPrefixes[] = {"pip:", "pip/", "pypi:", "pypi/"};

bool has_reference_prefix(std::string_view text) {
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return starts_with_ascii_ci(text, p); });
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string_view leading_name_run(std::string_view s) {
  return s.substr(0, std::find_if_not(s.begin(), s.end(), is_name_char) - s.begin());
}

std::string_view after_first(std::string_view s, char c) {
  const std::size_t at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

PypiTarget parse_project_page(std::string_view text) {
  std::vector<std::string> pieces = url_path_pieces(text).value_or(path_pieces(text));
  // Leaves the name and then the version: the pieces project, requests, 2.0 give "requests" and
  // "2.0".
  std::erase_if(pieces, [](const std::string& p) { return p == "project" || p == "pypi"; });
  PypiTarget t;
  if (!pieces.empty()) t.name = pieces[0];
  if (pieces.size() > 1) t.version = pieces[1];
  return t;
}

PypiTarget parse_requirement(std::string_view text) {
  PypiTarget t;
  if (auto m = pypi_specifier_regex->search(text)) {
    t.name = std::string(*m->group(1));
    auto op = m->group(2);
    // Other operators pin nothing; the version stays unset, the project document is fetched, and
    // chosen_files applies the specifier.
    if (op && (*op == "==" || *op == "@")) t.version = std::string(*m->group(3));
    return t;
  }
  // Reached by texts such as "requests[socks]==2.0", read as "requests" pinned to "2.0".
  t.name = std::string(leading_name_run(text));
  std::size_t at = text.find("==");
  std::size_t skip = 2;
  if (at == std::string_view::npos) {
    at = text.find('@');
    skip = 1;
  }
  if (at != std::string_view::npos) {
    // Only a whole version is pinned: "==1.0.*", "==1.0+local" or "===1.0"
    // name no one release document.
    const std::string_view after = text.substr(at + skip);
    const std::string_view run = leading_name_run(after);
    // The size test comes first because after[run.size()] would otherwise lie past the end. For
    // "==1.0.*" the run is "1.0." and the next character "*", so nothing is pinned.
    const bool whole = run.size() == after.size() || std::string_view(" ,;)").find(after[run.size()]) != std::string_view::npos;
    if (!run.empty() && whole) t.version = std::string(run);
  }
  return t;
}

// The comma-separated specifiers after the name of a reference.
std::vector<std::string_view> reference_specifiers(std::string_view reference) {
  std::string_view text = trim_unicode(reference);
  if (has_reference_prefix(text) && text.find(':') != std::string_view::npos) text = after_first(text, ':');
  text.remove_prefix(leading_name_run(text).size());
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim_unicode(text.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool matches_all(const std::vector<std::string_view>& specs, const Pep440Version& v) {
  return std::all_of(specs.begin(), specs.end(), [&](std::string_view s) { return version_matches(s, v); });
}

std::optional<std::string> optional_member(const json& object, const char* key) {
  const std::string* text = json_string_member(object, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

const json& array_member(const json& object, const char* key) {
  // Static, so that the returned reference stays valid after the call.
  static const json empty = json::array();
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

// The file list of the greatest release that satisfies every specifier and
// has files; nullptr when none does. As pip chooses: a pre-release or
// development release only when a specifier names one.
const json* best_release_files(const json& doc, const std::vector<std::string_view>& specs) {
  auto releases = doc.find("releases");
  if (releases == doc.end() || !releases->is_object()) return nullptr;
  struct Candidate {
    Pep440Version version;
    const json* files;
  };
  std::vector<Candidate> candidates;
  const bool named_prerelease = allows_prereleases(specs);
  for (const auto& [key, files] : releases->items()) {  // keys in ascending byte order
    auto v = parse_pep440_version(key);
    if (!v || !matches_all(specs, *v)) continue;
    // A release without files is skipped, which lets an older one with files win.
    if (!files.is_array() || files.empty()) continue;
    if ((v->pre || v->dev) && !named_prerelease) continue;
    candidates.push_back({std::move(*v), &files});
  }
  if (candidates.empty()) return nullptr;
  // Equal versions such as "1.0" and "1.0.0" keep their key order, and back() then takes the later
  // key, "1.0.0".
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return compare_versions(a.version, b.version) < 0;
  });
  return candidates.back().files;
}

// The file list of the version the reference asks for; nullptr when the
// constraints rule out every release (never another release's files).
const json* chosen_files(const json& doc, std::string_view reference) {
  const json& latest = array_member(doc, "urls");
  const auto specs = reference_specifiers(reference);
  if (specs.empty()) return &latest;
  auto info = doc.find("info");
  // A missing "info" or version becomes an empty text, which does not parse, so the choice falls
  // to the releases.
  auto info_version =
      parse_pep440_version(info != doc.end() ? optional_member(*info, "version").value_or("") : std::string());
  // The top-level "urls" are the files of the version in "info"; when that one fits, the releases
  // need no search.
  if (info_version && matches_all(specs, *info_version)) return &latest;
  return best_release_files(doc, specs);
}

// The first file with the highest score of 0 or more.
const json* best_file(const json& files, const PypiPlatform& platform) {
  const json* best = nullptr;
  std::int32_t best_score = -1;
  for (const json& file : files) {
    if (!file.is_object()) continue;
    const std::string name = optional_member(file, "filename").value_or("");
    // A file that does not state its type is scored as a wheel.
    const std::string type = optional_member(file, "packagetype").value_or("bdist_wheel");
    const std::int32_t score = score_wheel(name, type, platform);
    if (score > best_score) {
      best_score = score;
      best = &file;
    }
  }
  return best;
}

ResolvedTarget target_from_file(const json& file, std::string_view project) {
  ResolvedTarget t;
  t.url = optional_member(file, "url").value_or("");
  t.filename = artifact_filename(optional_member(file, "filename"), project);
  auto size = file.find("size");
  // Takes non-negative integers alone, because converting a negative one to uint64_t would wrap to
  // a huge size.
  if (size != file.end() && (size->is_number_unsigned() || (size->is_number_integer() && *size >= 0))) {
    t.size = size->get<std::uint64_t>();
  }
  auto digests = file.find("digests");
  std::optional<std::string> sha = digests != file.end() ? optional_member(*digests, "sha256") : std::nullopt;
  if (sha && !sha->empty()) t.digest = sha256_digest_text(sha);
  t.kind = TargetKind::Pypi;
  return t;
}

Outcome resolve_failure(std::string_view reference) {
  return Outcome::failure(fmt::format("Failed to resolve PyPI package: {}", reference));
}

}  // namespace

PypiResolver new_pypi_resolver(std::shared_ptr<const SiteFetcher> fetcher, std::shared_ptr<TokenProvider> tokens) {
  // Let go at once: resolve_pypi sends its request with empty headers and uses no token.
  tokens.reset();
  return PypiResolver{pypi_platform(ResolverSettings{}), std::move(fetcher)};
}

PypiPlatform pypi_platform(const ResolverSettings& settings, std::string_view os, std::string_view arch) {
  const PythonVersion python = settings.target_python.value_or(PythonVersion{});
  return PypiPlatform{std::string(os), std::string(arch), python.major, python.minor};
}

PypiTarget parse_pypi_target(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  // Used for the tests alone; the results are cut from trimmed and keep their case.
  const std::string lower = ascii_lower(trimmed);
  if (has_reference_prefix(lower)) {
    std::string_view rest = trimmed.find(':') != std::string_view::npos ? after_first(trimmed, ':') : trimmed;
    // "pip/requests" has no colon and arrives here whole, losing "pip/" at this step.
    if (rest.find('/') != std::string_view::npos) rest = after_first(rest, '/');
    return parse_requirement(trim_unicode(rest));
  }
  // Checked before parse_requirement, which would read a page URL as a package named "https".
  for (std::string_view marker : kProjectPageMarkers) {
    if (lower.find(marker) != std::string::npos) return parse_project_page(trimmed);
  }
  return parse_requirement(trimmed);
}

std::string normalize_pypi_name(std::string_view name) {
  std::string out;
  std::size_t copied = 0;
  // Each run of "-", "_" and "." becomes one "-": "Foo__Bar.baz" gives "foo-bar-baz". copied marks
  // the end of the last run, so the text between runs is carried over and the tail is added after
  // the loop.
  for (const RegexMatch& m : normalize_regex->find_all(name)) {
    const auto span = *m.span(0);
    out.append(name.substr(copied, span.begin - copied));
    out.push_back('-');
    copied = span.end;
  }
  out.append(name.substr(copied));
  return ascii_lower(out);
}

// The reference is taken by value so that the coroutine owns it across the co_await; resolver and
// settings are references, which the caller must keep alive until the task finishes.
Task<Result<std::vector<ResolvedTarget>>> resolve_pypi(const PypiResolver& resolver, const ResolverSettings& settings,
                                                       std::string reference) {
  const PypiTarget target = parse_pypi_target(reference);
  if (target.name.empty()) co_return resolve_failure(reference);
  const std::string project = normalize_pypi_name(target.name);
  const std::string url = target.version
                              ? fmt::format("{}/pypi/{}/{}/json", resolver.api_base, project, *target.version)
                              : fmt::format("{}/pypi/{}/json", resolver.api_base, project);

  const HeaderTextMap no_headers;
  Result<JsonResponse> answer = co_await resolver.fetcher->get_json(url, no_headers, settings.request_timeout);
  // A fetch error is passed on unchanged; another status than 200 or a non-object body becomes the
  // generic failure below.
  if (!answer) co_return std::move(answer).error();
  const json& doc = answer->value;
  if (answer->status != 200 || !doc.is_object()) co_return resolve_failure(reference);

  const json* files = chosen_files(doc, reference);
  const json* file = files ? best_file(*files, resolver.platform) : nullptr;
  if (!file) co_return resolve_failure(reference);
  co_return std::vector<ResolvedTarget>{target_from_file(*file, project)};
}

std::string artifact_filename(const std::optional<std::string>& filename, std::string_view project) {
  // Without a name from the index, the project supplies one, as in "foo.whl".
  return leaf_filename(filename ? *filename : fmt::format("{}.whl", project));
}

std::optional<std::string> sha256_digest_text(const std::optional<std::string>& hex) {
  if (!hex) return std::nullopt;
  return fmt::format("sha256:{}", *hex);
}

}  // namespace korvel
