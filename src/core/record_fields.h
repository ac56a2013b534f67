// Records declared once as data. A record's field list names each field's
// type, name and default in one table (an X-macro list), from which
// KORVEL_RECORD makes the struct (members initialised to their defaults) and
// its fields(): a tuple of (key, member pointer, absent rule) in declared
// order, which writers walk instead of spelling out each record.
//
//   #define MY_FIELDS(F) F(std::string, name, "x")
//                         F(std::optional<std::int64_t>, size, {}, omitted)
//                         F(std::optional<std::string>, err, {}, null.key("error"))
//   KORVEL_RECORD(My, MY_FIELDS)
//
// The optional fourth entry is the field's rule (field_rule below): how an
// absent optional value is written, `null` (the default) or `omitted`, and,
// with .key(...) or key(...), a written key other than the member's name.
// A type with a comma in it needs an alias first (FloatMap). Nothing here fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace korvel {

// Text keys to floats, kept in ascending byte order of the keys.
using FloatMap = std::map<std::string, double>;

// Entries of an object whose keys are data, kept in the order given.
template <class T>
using NamedEntries = std::vector<std::pair<std::string, T>>;

// How an optional field without a value is written.
enum class Absent { null, omitted };

struct FieldRule {
  Absent absent = Absent::null;
  std::string_view written_key{};  // empty: the member's name

  constexpr FieldRule key(std::string_view name) const { return {absent, name}; }
};

// The rules a field list names.
namespace field_rule {
inline constexpr FieldRule null{Absent::null};
inline constexpr FieldRule omitted{Absent::omitted};
constexpr FieldRule key(std::string_view name) { return null.key(name); }
}  // namespace field_rule

template <class R, class T>
struct RecordField {
  std::string_view name;
  T R::*member;
  Absent absent;
};

template <class R, class T>
constexpr RecordField<R, T> record_field(std::string_view member_name, T R::*member,
                                         FieldRule rule = {}) {
  return {rule.written_key.empty() ? member_name : rule.written_key, member, rule.absent};
}

// A type declared with KORVEL_RECORD.
template <class R>
concept DeclaredRecord = requires { R::fields(); };

namespace record_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class R, class T, class Fn>
void visit_field(const R& record, const RecordField<R, T>& field, Fn& fn) {
  const T& value = record.*field.member;
  if constexpr (is_optional<T>) {
    if (!value && field.absent == Absent::omitted) return;
  }
  fn(field.name, value);
}

}  // namespace record_detail

// Calls fn(key, value) for each field of `record` in declared order, leaving
// out the absent optional values whose rule is `omitted`. An absent value that
// is not left out reaches fn as an empty optional (written as null).
template <DeclaredRecord R, class Fn>
void for_each_field(const R& record, Fn&& fn) {
  std::apply([&](const auto&... f) { (record_detail::visit_field(record, f, fn), ...); },
             R::fields());
}

}  // namespace korvel

#define KORVEL_RECORD_MEMBER_(type, name, init, ...) type name = init;
#define KORVEL_RECORD_FIELD_(type, name, init, ...) \
  ::korvel::record_field(#name, &Self::name __VA_OPT__(, ::korvel::field_rule::__VA_ARGS__)),

#define KORVEL_RECORD(Name, FIELDS)                         \
  struct Name {                                             \
    FIELDS(KORVEL_RECORD_MEMBER_)                           \
    bool operator==(const Name&) const = default;           \
    static constexpr auto fields() {                        \
      using Self = Name;                                    \
      return std::tuple{FIELDS(KORVEL_RECORD_FIELD_)};      \
    }                                                       \
  };
