/*
 * Puts bottles where brew's cache looks for them, then starts brew. For each formula store_bottle
 * asks brew_cache_path for the path and the tag, gives the tag to resolve_bottle and hands the
 * target it gets, with the path, to fetch_bottle. brew_command sends the requested formula down
 * this route first and its missing dependencies after it, and calls run_brew last, once the
 * downloads have ended. A blank operand skips the route and leads straight to run_brew or to a
 * usage error.
 */
#include "package/brew_command.h"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "net/sites/brew.h"
#include "package/brew_formula.h"
#include "package/artifact_fetch.h"
#include "platform/host_platform.h"

namespace korvel {
namespace {

constexpr std::string_view kBottleSuffix = ".bottle.tar.gz";

// The formula's first bottle for the tag; the resolver's Outcome, or Failure
// "no bottle available for {}" for an empty answer.
Task<Result<ResolvedTarget>> resolve_bottle(const PackageContext& ctx, const std::string& formula,
                                            const std::string& tag) {
  BrewResolver resolver;
  // The tag was cut from the file name brew printed for its own cache, so the resolver prefers the
  // build brew will look for there.
  resolver.preferred_tag = tag;
  resolver.fetcher = ctx.fetcher;
  const HostPlatform host = host_platform();
  resolver.os = host.os;
  resolver.arch = host.machine;
  resolver.formula_api_base = ctx.bases.brew_formula_api;
  resolver.registry_base = ctx.bases.brew_registry;
  const ResolverSettings settings = package_resolver_settings(ctx);
  std::string reference = fmt::format("brew:{}", formula);
  Result<std::vector<ResolvedTarget>> resolved =
      co_await resolve_brew_bottle(std::move(reference), resolver, settings.request_timeout);
  if (!resolved) co_return std::move(resolved).error();
  if (resolved->empty()) co_return Outcome::failure(fmt::format("no bottle available for {}", formula));
  co_return std::move(resolved->front());
}

// The place, the resolution and the download of one formula's bottle.
Task<Status> store_bottle(const PackageContext& ctx, const std::string& formula) {
  // The place has to be known first, because its tag steers the resolution. place and bottle are
  // locals of the coroutine, so the references passed on stay valid until the awaited download
  // returns.
  Result<BrewCachePlace> place = brew_cache_path(ctx, formula);
  if (!place) co_return std::move(place).error();
  Result<ResolvedTarget> bottle = co_await resolve_bottle(ctx, formula, place->bottle_tag);
  if (!bottle) co_return std::move(bottle).error();
  co_return co_await fetch_bottle(ctx, *bottle, place->bottle_path);
}

bool is_installed(std::string_view listing, std::string_view formula) {
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0, the listing
    // would never shrink and the loop would not end.
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_unicode(line) == formula) return true;
  }
  return false;
}

// The formula document's "dependencies" that read as formulae, rebuilt from
// their parts (a name brew would load as a file or URL is dropped); none on
// any failure.
Task<std::vector<std::string>> formula_dependencies(const PackageContext& ctx, const std::string& formula) {
  const std::string url = fmt::format("{}/api/formula/{}.json", ctx.bases.brew_formula_api, encode_formula_name(formula));
  const HeaderTextMap no_headers;
  Result<JsonResponse> answer = co_await ctx.fetcher->get_json(url, no_headers, std::chrono::seconds(15));
  std::vector<std::string> out;
  if (!answer || answer->status != 200 || !answer->value.is_object()) co_return out;
  auto deps = answer->value.find("dependencies");
  if (deps == answer->value.end() || !deps->is_array()) co_return out;
  for (const nlohmann::json& d : *deps) {
    if (!d.is_string()) continue;
    if (Result<BrewFormula> dependency = parse_brew_formula(d.get<std::string>())) out.push_back(dependency->text());
  }
  co_return out;
}

// Sets no environment: the queries run with what brew inherits, and run_brew adds its variables
// for the final run.
CommandSpec brew_spec(std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = "brew";
  spec.args = std::move(args);
  return spec;
}

}  // namespace

// For "/cache/wget--1.24.5.arm64_sonoma.bottle.tar.gz" the name shrinks to
// "wget--1.24.5.arm64_sonoma", and the part after its last dot is the tag "arm64_sonoma". A name
// without a dot is returned whole.
std::string bottle_tag_of(std::string_view bottle_path) {
  std::string name = std::filesystem::path(std::string(bottle_path)).filename().string();
  // A name that is not UTF-8 is emptied here and so gives an empty tag.
  if (!is_valid_utf8(name)) name.clear();
  while (name.ends_with(kBottleSuffix)) name.resize(name.size() - kBottleSuffix.size());
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

Result<BrewCachePlace> brew_cache_path(const PackageContext& ctx, const std::string& formula) {
  Result<CommandOutput> out = ctx.runner->run_process(brew_spec({"--cache", formula}));
  if (!out) return std::move(out).error();
  if (out->exit_code != 0) {
    return Outcome::missing_dependency(
        fmt::format("brew --cache {} failed: {}", formula, trim_unicode(out->stderr_text)));
  }
  // Drops the line end brew prints; left in place, it would become part of the file name and keep
  // the bottle suffix from matching.
  std::string path(trim_unicode(out->stdout_text));
  std::string tag = bottle_tag_of(path);
  return BrewCachePlace{std::move(path), std::move(tag)};
}

Result<PackageReport> run_brew(const PackageContext& ctx, const std::vector<std::string>& args) {
  CommandSpec spec = brew_spec(args);
  spec.env = {{"NONINTERACTIVE", "1"}, {"HOMEBREW_NO_AUTO_UPDATE", "1"}};
  Result<CommandOutput> out = ctx.runner->run_process(spec);
  if (!out) return std::move(out).error();
  if (out->exit_code != 0) {
    // brew's own words go to the user; the text with the joined arguments stands in when standard
    // error is blank, as in "brew install wget failed with exit code 1".
    std::string err(trim_unicode(out->stderr_text));
    if (err.empty()) err = fmt::format("brew {} failed with exit code {}", fmt::join(args, " "), out->exit_code);
    return Outcome::failure(std::move(err));
  }
  return PackageReport{0, true};
}

Task<Status> fetch_bottle(const PackageContext& ctx, const ResolvedTarget& target, std::string bottle_path) {
  const std::filesystem::path dest(bottle_path);
  std::error_code ec;
  // The download needs its directory, which may not exist yet. A directory that is already there
  // is no error, and a bare file name skips the step with ec still clear.
  if (dest.has_parent_path()) std::filesystem::create_directories(dest.parent_path(), ec);
  if (ec) co_return Outcome::io(ec);
  ArtifactMessages messages{fmt::format("bottle digest verification failed for {}", bottle_path),
                            fmt::format("bottle download failed for {}", bottle_path)};
  co_return co_await fetch_verified_artifact(ctx, target, dest, std::move(messages));
}

Task<Result<PackageReport>> brew_command(std::string operand, const PackageContext& ctx, BrewMode mode) {
  if (trim_unicode(operand).empty()) {
    if (mode == BrewMode::Install) co_return Outcome::usage("brew install requires a formula");
    co_return run_brew(ctx, {mode == BrewMode::Upgrade ? "upgrade" : "update"});
  }
  // The trimming above served only the blank test. The operand is parsed as typed, so " wget" with
  // its leading space is refused.
  Result<BrewFormula> parsed = parse_brew_formula(operand);
  if (!parsed) co_return std::move(parsed).error();
  const std::string formula = parsed->text();
  Status stored = co_await store_bottle(ctx, formula);
  if (!stored) co_return std::move(stored).error();

  Result<CommandOutput> listed = ctx.runner->run_process(brew_spec({"list", "--formula"}));
  // If brew cannot be started here, the listing is empty and each dependency counts as missing:
  // bottles may be fetched needlessly, but none is left out.
  const std::string installed = listed ? listed->stdout_text : std::string();
  const std::vector<std::string> dependencies = co_await formula_dependencies(ctx, formula);
  for (const std::string& dependency : dependencies) {
    if (is_installed(installed, dependency)) continue;
    Status dep = co_await store_bottle(ctx, dependency);
    // Other failures are passed over, since brew can still fetch that dependency itself. The
    // dependencies of a dependency are not looked up here.
    if (!dep && dep.error().kind() == OutcomeKind::VerificationFailed) co_return std::move(dep).error();
  }

  switch (mode) {
    case BrewMode::Install: co_return run_brew(ctx, {"install", formula});
    case BrewMode::Upgrade: co_return run_brew(ctx, {"upgrade", formula});
    case BrewMode::Update: break;
  }
  // Update stores the bottle like the other modes, but brew gets no formula name with it.
  co_return run_brew(ctx, {"update"});
}

}  // namespace korvel
