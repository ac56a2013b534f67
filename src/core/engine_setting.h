// The process-wide engine setting: which transfer backend runs ("aria2" or
// "inproc"). Loading the configuration and `config set` store the validated
// value here; it is read back to restore it when a save fails.
//
// Error conventions: an unknown engine name is a Usage outcome; reading never
// fails.
#pragma once

#include <string>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

// Trims and lower-cases the value; stores it when it is "aria2" or "inproc".
Status set_engine(std::string_view value);

// The stored value, "inproc" when nothing has been stored.
std::string current_engine();

}  // namespace korvel
