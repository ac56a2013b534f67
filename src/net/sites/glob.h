// The wildcard matcher behind the asset pattern: "*" any run, "?" one
// character, "[...]" a class (leading "!" negates, a "]" first is a member,
// "x-y" a range by code point). There is no escape character. Names and
// patterns are compared as Unicode characters, and the pattern must cover the
// whole name.
//
// Error conventions: never fails; a "[" without a closing "]" is an ordinary
// character.
#pragma once

#include <string_view>

namespace korvel {

bool glob_match(std::string_view name, std::string_view pattern);

}  // namespace korvel
