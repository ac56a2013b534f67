/*
 * Settles each service's base on its own: one lookup through the given environment, cleaned up,
 * else the default the site's own header supplies.
 */
#include "package/service_bases.h"

#include <string_view>

#include "core/text.h"
#include "net/sites/brew.h"
#include "net/sites/github.h"
#include "net/sites/pypi.h"

namespace korvel {
namespace {

std::string base_from(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  std::optional<std::string> value = env.env_var(name);
  // Trimming comes first, since a trailing blank would hide the slashes from the loop: "
  // host/api// " ends as "host/api".
  std::string text(value ? trim_unicode(*value) : std::string_view());
  while (!text.empty() && text.back() == '/') text.pop_back();
  // Tested after the stripping, so a value of "/" also gives the fallback, itself returned
  // unstripped.
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

PackageServiceBases package_service_bases(const EnvLookup& env) {
  PackageServiceBases bases;
  bases.github_api = base_from(env, "KORVEL_GITHUB_API_URL", GithubHosts{}.api_base);
  bases.pypi_api = base_from(env, "KORVEL_PYPI_URL", kPypiApiBase);
  bases.brew_formula_api = base_from(env, "KORVEL_BREW_API_URL", kBrewFormulaApiBase);
  bases.brew_registry = base_from(env, "KORVEL_BREW_REGISTRY_URL", kBrewRegistryBase);
  return bases;
}

}  // namespace korvel
