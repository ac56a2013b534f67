// Where the package commands find the outside services: the GitHub REST API,
// the PyPI JSON API, the Homebrew formula API and the container registry that
// holds the bottles. Each defaults to the real service; an environment
// variable (KORVEL_GITHUB_API_URL, KORVEL_PYPI_URL, KORVEL_BREW_API_URL,
// KORVEL_BREW_REGISTRY_URL) replaces it, so that a private mirror or a
// loopback test service can stand in. A trailing "/" of a value is dropped.
//
// Error conventions: nothing here fails; a blank variable counts as unset.
#pragma once

#include <string>

#include "core/env_lookup.h"

namespace korvel {

struct PackageServiceBases {
  std::string github_api;
  std::string pypi_api;
  std::string brew_formula_api;
  std::string brew_registry;
};

PackageServiceBases package_service_bases(const EnvLookup& env = process_env());

}  // namespace korvel
