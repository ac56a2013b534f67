// What pip is asked for at the end of a pip run: the verified files of the
// wheelhouse, each by its exact version and, where pip can check them all,
// by its SHA-256. pip takes a version from a file's name, so the version
// pinned is the one read from the name the way pip reads it; the lines are
// rebuilt from checked parts only (a project name in pip's normal form or the
// parsed requirement, a PEP 440 version, hexadecimal digits).
//
// pip checks hashes only when every package it installs is named, pinned
// and hashed in the requirements: a dependency it finds through a package's
// metadata is refused in that mode. So the requested package carries its hash
// (and --require-hashes is given) when it is the only file in the wheelhouse;
// with dependency files beside it the requested package is pinned by version
// and each dependency by a constraint to its version, which holds it to that
// file without making pip install a dependency the package does not need.
//
// Error conventions: distribution_version gives nothing for a name pip would
// not read as a file of the project; pip_pins does not fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The version in a distribution file's name: a wheel
// "{name}-{version}[-{build}]-{python}-{abi}-{platform}.whl" (a "_" in the
// version read as "-"), or a source archive "{name}-{version}" with one of
// pip's archive suffixes. Nothing unless the name part is `project`'s (both
// in pip's normal form) and the version is a PEP 440 version written with
// ASCII letters, digits, ".", "+", "!" and "-" alone.
std::optional<std::string> distribution_version(std::string_view filename, std::string_view project);

// pip's normal form of a project name when it is plain ASCII (letters,
// digits, "-", "_", "."); nothing otherwise.
std::optional<std::string> plain_project_name(std::string_view name);

// One file of the wheelhouse as pip is to take it.
struct PinnedFile {
  std::string requirement;  // "{name}[{extras}]=={version}"
  std::string sha256;       // lower-case hexadecimal
};

// The texts of pip's requirements file and, with dependency files, of its
// constraints file, one line each, and whether pip checks hashes.
struct PipPins {
  std::string requirements;
  std::optional<std::string> constraints;
  bool require_hashes = false;
};

PipPins pip_pins(const PinnedFile& requested, const std::vector<PinnedFile>& dependencies);

}  // namespace korvel
