/*
 * Turns a message into a failed Outcome with one fixed prefix.
 */
#include "engine/resume_state.h"

#include <string>

namespace korvel {

Outcome invalid_resume_state(std::string_view message) {
  return Outcome::failure("invalid resume state: " + std::string(message));
}

}  // namespace korvel
