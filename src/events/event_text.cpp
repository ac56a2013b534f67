#include "events/event_text.h"

#include <concepts>
#include <string_view>

#include <fmt/format.h>

#include "core/quoted_form.h"
#include "events/progress_display.h"

namespace korvel {
namespace {

// Kinds whose one type carries two event names: the line shows the stored one.
template <class R>
concept TwoNamedKind = std::same_as<R, AuthChangeRecord> || std::same_as<R, ConfigRecord> ||
                       std::same_as<R, DoctorRecord> || std::same_as<R, DoctorEvent>;

// The event name a kind is declared with.
template <class R>
const std::string& declared_event_name() {
  static const std::string name = R{}.event;
  return name;
}

class LineRenderer {
 public:
  explicit LineRenderer(const Redactor& redactor) : redactor_(redactor) {}

  // The target a failure belongs to comes first: "timed out" alone names no URL.
  std::string operator()(const ErrorRecord& r) const {
    if (r.target) return fmt::format("error: {}: {}", masked(*r.target), masked(r.message));
    return fmt::format("error: {}", masked(r.message));
  }
  std::string operator()(const ProgressRecord& r) const {
    return render_progress_line(r, redactor_);
  }
  std::string operator()(const ResultRecord& r) const {
    return result_line(r.target.value_or("unknown"), r.success, r.error);
  }
  std::string operator()(const RoadResultRecord& r) const {
    return result_line(r.target, r.success, r.error);
  }
  template <class R>
    requires std::same_as<R, TargetClassifiedRecord> || std::same_as<R, RoadTargetClassifiedRecord>
  std::string operator()(const R& r) const {
    return fmt::format("target: {} ({})", masked(r.target), masked(r.target_type));
  }
  std::string operator()(const ChecksumVerificationRecord& r) const {
    return fmt::format("verification: {} \u2014 {}", r.verified ? "verified" : "failed",
                       masked(r.file));
  }
  // "clean" alone, or the names removed, each quoted: a name may hold commas.
  std::string operator()(const CleanRecord& r) const {
    std::string line = r.event;
    for (std::size_t i = 0; i < r.removed.size(); ++i) {
      line += i == 0 ? ": removed " : ", ";
      line += quoted_form(scrub_text(redactor_, r.removed[i]));
    }
    return line;
  }
  // A mirror set aside during a transfer: which one and why, and the
  // lengths where they differ. The kind's name alone would say neither.
  std::string operator()(const MirrorDroppedRecord& r) const {
    return fmt::format("mirror dropped \u2014 {}: {}", masked(r.mirror_url), masked(r.reason));
  }
  std::string operator()(const MirrorRejectedRecord& r) const {
    if (r.mirror_length == r.expected_length) {
      return fmt::format("mirror rejected \u2014 {}: {}", masked(r.mirror_url), masked(r.reason));
    }
    return fmt::format("mirror rejected \u2014 {}: {} ({} bytes, not {})", masked(r.mirror_url), masked(r.reason),
                       r.mirror_length, r.expected_length);
  }
  // What happened, as its reason says it ("{state file} ...: starting
  // afresh"); the kind's name when it has none.
  std::string operator()(const ResilienceEventRecord& r) const {
    if (r.reason.empty()) return declared_event_name<ResilienceEventRecord>();
    return masked(r.reason);
  }
  template <TwoNamedKind R>
  std::string operator()(const R& r) const {
    return r.event;
  }
  template <class Other>
  std::string operator()(const Other&) const {
    return declared_event_name<Other>();
  }

 private:
  std::string result_line(std::string_view target, bool success,
                          const std::optional<std::string>& error) const {
    if (success) return fmt::format("result: success \u2014 {}", masked(target));
    return fmt::format("result: failure \u2014 {}: {}", masked(target),
                       masked(error.value_or("unknown error")));
  }

  // A text from the record, masked and with its control characters escaped:
  // a text line must stay one line (a stored name with a line feed could
  // otherwise forge a line of its own) and must not steer the terminal.
  std::string masked(std::string_view text) const { return control_escaped(scrub_text(redactor_, text)); }

  const Redactor& redactor_;
};

}  // namespace

std::string render_event_line(const EventRecord& record, const Redactor& redactor) {
  return std::visit(LineRenderer(redactor), record);
}

std::string render_event_line(const EventRecord& record) {
  return render_event_line(record, current_redactor());
}

}  // namespace korvel
