// The texts of the pip command: the operand without its "pip:"/"pypi:" prefix,
// the normalised project name the command compares packages by, and the
// reading of the interpreter probe (version and C library) and of pip's
// installed list. The operand itself is read by pip_requirement.h.
//
// Error conventions: none of these fail.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "net/sites/resolver_settings.h"
#include "net/sites/wheel_score.h"

namespace korvel {

// "pip:" or "pip/" (any case) removed, else "pypi:" or "pypi/"; else unchanged.
std::string strip_pip_prefix(std::string_view text);

// The leading run of letters, digits, "-", "." and "_", with each "." and "_"
// made "-" and ASCII letters lower-cased; empty when the text starts otherwise.
std::string normalize_package_name(std::string_view text);

// "3.11" -> 3.11; anything else (no ".", a part that is no unsigned 32-bit
// decimal, a leading "+" allowed) -> nothing.
std::optional<PythonVersion> parse_python_version(std::string_view output);

// What the interpreter probe learned: its version, and the C library it runs on.
struct InterpreterProbe {
  std::optional<PythonVersion> python;
  CLibrary libc;
};

// The probe's output: the version on the first line; then either "glibc {x.y}"
// or the text the musl loader prints ("musl libc (...)" and "Version {x.y.z}").
// Anything else leaves the C library unknown, a version that does not read
// leaves it without a version.
InterpreterProbe parse_interpreter_probe(std::string_view output);

// pip's list output: the first two lines skipped, the first word of every
// further line normalised into the set.
std::set<std::string> parse_installed_list(std::string_view output);

}  // namespace korvel
