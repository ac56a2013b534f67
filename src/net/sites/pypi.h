// The PyPI resolver: a Python package reference ("pip:requests",
// "pypi:numpy==1.26.4", "pip:requests>=2.0,<3", a project page URL) turned into
// the one distribution file that best fits the target platform, read from the
// PyPI JSON API through the shared SiteFetcher.
//
// Error conventions: resolve_pypi gives the failed request's Outcome unchanged,
// and "Failed to resolve PyPI package: {}" (the reference as passed) for an
// empty name, an answer that is not a 200 JSON object, version constraints no
// release satisfies (no other release is taken in their place), or no file
// the platform can use. The parsers never fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "events/token_provider.h"
#include "net/sites/resolver_settings.h"
#include "net/sites/site_fetcher.h"
#include "net/sites/wheel_score.h"
#include "platform/runtime.h"

namespace korvel {

// Scheme and host of the real PyPI JSON API.
inline constexpr std::string_view kPypiApiBase = "https://pypi.org";
// The platform words of the default target (Windows x86-64, as Python names them).
inline constexpr std::string_view kPypiDefaultOs = "win32";
inline constexpr std::string_view kPypiDefaultArch = "x86_64";

struct PypiResolver {
  PypiPlatform platform;
  std::shared_ptr<const SiteFetcher> fetcher;
  std::string api_base = std::string(kPypiApiBase);  // "/pypi/..." is appended
};

struct PypiTarget {
  std::string name;                    // as written, not normalised; may be empty
  std::optional<std::string> version;  // pinned with "==" or "@", as written; a whole version only
};

// A resolver over the fetcher for the default platform; PyPI requests carry no
// token, so the provider is released at once.
PypiResolver new_pypi_resolver(std::shared_ptr<const SiteFetcher> fetcher, std::shared_ptr<TokenProvider> tokens);

// The platform for the settings' target Python (3.12 when unset) on the given
// operating system and processor (the host's words on this platform).
PypiPlatform pypi_platform(const ResolverSettings& settings, std::string_view os = kPypiDefaultOs,
                           std::string_view arch = kPypiDefaultArch);

PypiTarget parse_pypi_target(std::string_view text);

// The project name with every run of "-", "_" and "." made one "-", lower-cased.
std::string normalize_pypi_name(std::string_view name);

// One record: the best file of the chosen release. The resolver and settings
// are borrowed until the task completes.
Task<Result<std::vector<ResolvedTarget>>> resolve_pypi(const PypiResolver& resolver, const ResolverSettings& settings,
                                                       std::string reference);

// The file name to store an artifact under: the index's name reduced to its
// last path component and made safe, or "{project}.whl" without one.
std::string artifact_filename(const std::optional<std::string>& filename, std::string_view project);
// "sha256:{hex}", or nothing without a digest.
std::optional<std::string> sha256_digest_text(const std::optional<std::string>& hex);

}  // namespace korvel
