/*
 * Reads versions out of distribution file names and writes the lines that hold pip to those files.
 * distribution_version strips the suffix, splits the stem by the wheel or the source archive rule,
 * and then puts either result through the same version check. Project names are compared in normal
 * form, so both sides pass through plain_project_name first. pip_pins only joins the texts it is
 * given and checks none of them.
 */
#include "package/pip_pins.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "net/sites/pep440.h"
#include "net/sites/pypi.h"

namespace korvel {
namespace {

// The archive suffixes pip reads a source distribution's name from.
constexpr std::array<std::string_view, 11> kSourceSuffixes = {
    ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tar.xz", ".txz", ".tar.lz", ".tlz", ".tar.lzma", ".tar", ".zip"};

bool is_plain_version(std::string_view version) {
  const bool plain = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '!' || c == '-';
  });
  // Parsing alone does not decide: the character test also keeps "_" and blanks out of the text
  // that ends up in a requirement line.
  return plain && parse_pep440_version(version).has_value();
}

// "{name}-{version}": the version after the first "-" at which the name part
// reads as the project, as pip splits a source archive's name.
std::optional<std::string> version_after_name(std::string_view stem, const std::string& project) {
  // For project "foo-bar" and stem "foo-bar-1.0", the first dash gives "foo", which differs; the
  // second gives "foo-bar", so the version is "1.0". `project` must already be in normal form.
  for (std::size_t dash = stem.find('-'); dash != std::string_view::npos; dash = stem.find('-', dash + 1)) {
    if (plain_project_name(stem.substr(0, dash)) == project) return std::string(stem.substr(dash + 1));
  }
  return std::nullopt;
}

// The "{name}-{version}-..." parts of a wheel's name; nothing unless 5 or 6.
std::optional<std::string> wheel_version(std::string_view stem, const std::string& project) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dash = stem.find('-', start);
    parts.push_back(stem.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
  if (plain_project_name(parts[0]) != project) return std::nullopt;
  std::string version(parts[1]);
  // A wheel name cannot hold "-" inside a part, so "1.0_1" stands for "1.0-1"; left as it is, the
  // "_" would fail is_plain_version.
  std::replace(version.begin(), version.end(), '_', '-');
  return version;
}

}  // namespace

std::optional<std::string> plain_project_name(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!plain) return std::nullopt;
  return normalize_pypi_name(name);
}

std::optional<std::string> distribution_version(std::string_view filename, std::string_view project) {
  const std::optional<std::string> wanted = plain_project_name(project);
  if (!wanted) return std::nullopt;
  std::optional<std::string> version;
  if (filename.ends_with(".whl")) {
    version = wheel_version(filename.substr(0, filename.size() - 4), *wanted);
  } else {
    // No suffix in the list is the ending of another, so at most one can match and their order
    // does not matter.
    for (std::string_view suffix : kSourceSuffixes) {
      if (!filename.ends_with(suffix)) continue;
      version = version_after_name(filename.substr(0, filename.size() - suffix.size()), *wanted);
      break;
    }
  }
  if (!version || !is_plain_version(*version)) return std::nullopt;
  return version;
}

PipPins pip_pins(const PinnedFile& requested, const std::vector<PinnedFile>& dependencies) {
  PipPins pins;
  // Alone, the file gives "foo==1.0 --hash=sha256:..." and constraints stay unset. With
  // dependencies the same line goes out without its hash, as one hashed line would make pip demand
  // hashes for the others too.
  if (dependencies.empty()) {
    pins.requirements = fmt::format("{} --hash=sha256:{}\n", requested.requirement, requested.sha256);
    pins.require_hashes = true;
    return pins;
  }
  pins.requirements = requested.requirement + "\n";
  std::string constraints;
  for (const PinnedFile& dependency : dependencies) constraints += dependency.requirement + "\n";
  pins.constraints = std::move(constraints);
  return pins;
}

}  // namespace korvel
