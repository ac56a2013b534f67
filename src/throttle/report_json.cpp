/*
 * Turns a report into JSON by choosing a write_value overload for each field's type at compile
 * time, so a new field of a known type is written without a change here. Optionals, vectors and
 * records call write_value again for what they hold, down to texts, numbers and booleans. All
 * functions append to one PrettyJsonWriter, so the order of calls is the order of the document.
 * serialize_throttle_report() drives the walk and treats the environment and the modules apart,
 * because the environment is written in both places.
 */
#include "throttle/report_json.h"

#include <type_traits>

namespace korvel {

namespace {

// Every field type of the report has one written form; a declared record is
// an object of its fields, walked from its declaration.
void write_value(PrettyJsonWriter& out, const std::string& v) { out.string(v); }
void write_value(PrettyJsonWriter& out, std::int64_t v) { out.integer(v); }
// Without this overload a 32-bit argument would not compile: the conversions to 64-bit integer,
// double and bool rank equally, so the call would be ambiguous.
void write_value(PrettyJsonWriter& out, std::int32_t v) { out.integer(v); }
void write_value(PrettyJsonWriter& out, double v) { out.number(v); }
// A char pointer would also land here, because its conversion to bool ranks above the one to
// std::string; text has to arrive as a std::string.
void write_value(PrettyJsonWriter& out, bool v) { out.boolean(v); }
// Declared ahead of the bodies because ordinary name lookup in a template sees only what stands
// above it. The vector writer, for one, needs the record writer defined after it to write a
// std::vector<ReportTarget>.
template <class T>
void write_value(PrettyJsonWriter& out, const std::optional<T>& v);
template <class T>
void write_value(PrettyJsonWriter& out, const std::vector<T>& v);
void write_value(PrettyJsonWriter& out, const FloatMap& v);
template <DeclaredRecord R>
void write_value(PrettyJsonWriter& out, const R& record);

template <class T>
void write_value(PrettyJsonWriter& out, const std::optional<T>& v) {
  // An empty optional keeps its key and is written as null, so an unset plan_mbps gives
  // "plan_mbps": null, distinct from a measured 0.
  if (v) write_value(out, *v);
  else out.null();
}

template <class T>
void write_value(PrettyJsonWriter& out, const std::vector<T>& v) {
  out.begin_array();
  for (const T& element : v) write_value(out, element);
  out.end_array();
}

void write_value(PrettyJsonWriter& out, const FloatMap& v) {
  out.begin_object();
  for (const auto& [key, value] : v) {
    // Map keys are unique and sorted, so the object has no duplicate members and equal maps give
    // the same text.
    out.key(key);
    out.number(value);
  }
  out.end_object();
}

template <DeclaredRecord R>
void write_value(PrettyJsonWriter& out, const R& record) {
  out.begin_object();
  for_each_field(record, [&](std::string_view name, const auto& value) {
    // The key must come directly before its value: a nested object or array then opens on the
    // key's line instead of starting a new entry.
    out.key(name);
    write_value(out, value);
  });
  out.end_object();
}

}  // namespace

void serialize_report_environment(PrettyJsonWriter& out, std::string_view name, const ReportEnvironment& environment) {
  // An object must be open in the writer, since a member is added to it. The name is a parameter
  // because the same record goes out under two keys.
  out.key(name);
  write_value(out, environment);
}

void serialize_report_modules(PrettyJsonWriter& out, const ReportEnvironment& environment,
                              const ReportModules& modules) {
  // The brackets are written here and not by the record overload, so that the extra member can go
  // in ahead of the declared ones. The caller has already written the key.
  out.begin_object();
  serialize_report_environment(out, "m0_sanity", environment);
  for_each_field(modules, [&](std::string_view name, const auto& value) {
    out.key(name);
    write_value(out, value);
  });
  out.end_object();
}

std::string serialize_throttle_report(const ThrottleReport& report) {
  PrettyJsonWriter out;
  out.begin_object();
  for_each_field(report, [&](std::string_view name, const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    // The branch is picked by the field's type, not its name, and the reference and const are
    // stripped first because value is a const reference, which would match neither type. The
    // modules branch reads report.environment, so both copies in the document come from the same
    // record.
    if constexpr (std::is_same_v<T, ReportEnvironment>) {
      serialize_report_environment(out, name, value);
    } else if constexpr (std::is_same_v<T, ReportModules>) {
      out.key(name);
      serialize_report_modules(out, report.environment, value);
    } else {
      out.key(name);
      write_value(out, value);
    }
  });
  out.end_object();
  // take() can be called only on an rvalue, hence the move; it empties the writer's buffer into
  // the result, and the writer is not used afterwards.
  return std::move(out).take();
}

}  // namespace korvel
