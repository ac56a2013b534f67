// Records declared once as data. A record's field list names each field's
// type, name and default in one table (an X-macro list), from which
// KORVEL_RECORD makes the struct (members initialised to their defaults) and
// its fields(): a tuple of (JSON key, member pointer) in declared order, which
// writers walk instead of spelling out each record.
//
//   #define MY_FIELDS(F) F(std::string, name, "x") F(std::int64_t, size, 0)
//   KORVEL_RECORD(My, MY_FIELDS)
//
// A type with a comma in it needs an alias first (FloatMap). Nothing here fails.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace korvel {

// Text keys to floats, kept in ascending byte order of the keys.
using FloatMap = std::map<std::string, double>;

template <class R, class T>
struct RecordField {
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr RecordField<R, T> record_field(std::string_view name, T R::*member) {
  return {name, member};
}

// A type declared with KORVEL_RECORD.
template <class R>
concept DeclaredRecord = requires { R::fields(); };

// Calls fn(name, value) for each field of `record` in declared order.
template <DeclaredRecord R, class Fn>
void for_each_field(const R& record, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f.name, record.*f.member), ...); }, R::fields());
}

}  // namespace korvel

#define KORVEL_RECORD_MEMBER_(type, name, init) type name = init;
#define KORVEL_RECORD_FIELD_(type, name, init) ::korvel::record_field(#name, &Self::name),

#define KORVEL_RECORD(Name, FIELDS)                         \
  struct Name {                                             \
    FIELDS(KORVEL_RECORD_MEMBER_)                           \
    bool operator==(const Name&) const = default;           \
    static constexpr auto fields() {                        \
      using Self = Name;                                    \
      return std::tuple{FIELDS(KORVEL_RECORD_FIELD_)};      \
    }                                                       \
  };
