// The typed rows of the doctor report and their entry writers. Each row is
// written as a nested object of the redacting writer with its keys in fixed
// order; absent optional values are written as null, and every inner key is
// tested for sensitivity like any other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "events/json_writer.h"

namespace korvel {

// One outside utility: whether it was found, where, and how to get it.
struct ToolRow {
  bool available = false;
  std::optional<std::string> path{};
  std::string fix{};
};

// Where one service's token would come from.
struct AuthRow {
  std::string service{};
  std::string label{};
  bool configured = false;
  std::string source{};
};

// One component of the report's component table.
struct ComponentRow {
  std::string status{};
  std::string detail{};
  std::optional<std::string> fix{};
};

// The seven platform utilities the report looks for.
struct UtilitiesRow {
  ToolRow caffeinate{};
  ToolRow scutil{};
  ToolRow pmset{};
  ToolRow security{};
  ToolRow codesign{};
  ToolRow spctl{};
  ToolRow xattr{};
};

// {"available", "path", "fix"}
void write_tool_row_field(ObjectWriter& w, std::string_view key, const ToolRow& row);
// {"service", "label", "configured", "source"}
void write_auth_row_field(ObjectWriter& w, std::string_view key, const AuthRow& row);
// {"status", "detail", "fix"}
void write_fix_row_field(ObjectWriter& w, std::string_view key, const ComponentRow& row);
// {"caffeinate", "scutil", "pmset", "security", "codesign", "spctl", "xattr"}
void write_macos_utilities_field(ObjectWriter& w, std::string_view key, const UtilitiesRow& row);

}  // namespace korvel
