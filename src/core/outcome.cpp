/*
 * Gives each OutcomeKind its name, text and exit status, and brings exit codes and kind names that
 * arrive as plain values into the same set of statuses. Kinds are looked up by their numeric
 * value, codes and names by comparison, with 1 as the answer for what is not recognised.
 */
#include "core/outcome.h"

#include <array>

#include "core/text.h"

namespace korvel {

namespace {
// Both tables follow the order of the enum. A kind added there needs an entry in each, or the
// lookup reads past the end. Io shares status 1 with Failure.
constexpr std::array<std::uint8_t, 7> kExitStatus = {0, 1, 2, 3, 4, 130, 1};
constexpr std::array<std::string_view, 7> kKindName = {
    "Ok", "Failure", "Usage", "VerificationFailed", "MissingDependency", "Interrupted", "Io"};
}  // namespace

std::string Outcome::text() const {
  switch (kind_) {
    case OutcomeKind::Ok: return "ok";
    case OutcomeKind::Failure:
    case OutcomeKind::Usage: return message_;
    case OutcomeKind::VerificationFailed: return "verification failed: " + message_;
    case OutcomeKind::MissingDependency: return "missing dependency: " + message_;
    case OutcomeKind::Interrupted: return "interrupted: " + message_;
    case OutcomeKind::Io: return "I/O error: " + message_;
  }
  return message_;
}

int Outcome::exit_status() const { return exit_status_for(kind_); }

std::string Outcome::debug() const {
  std::string out(outcome_kind_name(kind_));
  // The message goes in as it is; quotes inside it are not escaped.
  if (kind_ != OutcomeKind::Ok) out += "(\"" + message_ + "\")";
  return out;
}

std::string_view outcome_kind_name(OutcomeKind k) {
  return kKindName[static_cast<std::size_t>(k)];
}

int exit_status_for(OutcomeKind k) { return kExitStatus[static_cast<std::size_t>(k)]; }

std::int32_t normalize_exit_code(std::int32_t code) {
  switch (code) {
    case 0: case 2: case 3: case 4: case 130: return code;
    default: return 1;
  }
}

int exit_code_for_kind(std::string_view name) {
  std::string folded = ascii_lower(trim_unicode(name));
  if (folded == "usage") return 2;
  if (folded == "interrupted") return 130;
  if (folded == "dependency") return 4;
  return 1;
}

}  // namespace korvel
