// The typed rows of the doctor report, declared once as data
// (core/record_fields.h). Each row is written as a nested object with its keys
// in declared order; absent optional values are written as null, and every
// inner key is tested for sensitivity like any other. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_fields.h"

namespace korvel {

// One outside utility: whether it was found, where, and how to get it.
#define KORVEL_TOOL_ROW_FIELDS(F)               \
  F(bool, available, false)                     \
  F(std::optional<std::string>, path, {}, null) \
  F(std::string, fix, {})
KORVEL_RECORD(ToolRow, KORVEL_TOOL_ROW_FIELDS)

// Where one service's token would come from.
#define KORVEL_AUTH_ROW_FIELDS(F) \
  F(std::string, service, {})     \
  F(std::string, label, {})       \
  F(bool, configured, false)      \
  F(std::string, source, {})
KORVEL_RECORD(AuthRow, KORVEL_AUTH_ROW_FIELDS)

// One component of the report's component table.
#define KORVEL_COMPONENT_ROW_FIELDS(F)         \
  F(std::string, status, {})                   \
  F(std::string, detail, {})                   \
  F(std::optional<std::string>, fix, {}, null)
KORVEL_RECORD(ComponentRow, KORVEL_COMPONENT_ROW_FIELDS)

// The seven platform utilities the report looks for.
#define KORVEL_UTILITIES_ROW_FIELDS(F) \
  F(ToolRow, caffeinate, {})           \
  F(ToolRow, scutil, {})               \
  F(ToolRow, pmset, {})                \
  F(ToolRow, security, {})             \
  F(ToolRow, codesign, {})             \
  F(ToolRow, spctl, {})                \
  F(ToolRow, xattr, {})
KORVEL_RECORD(UtilitiesRow, KORVEL_UTILITIES_ROW_FIELDS)

// The media worker: its version, the age of that version, where it is.
#define KORVEL_WORKER_ROW_FIELDS(F)                  \
  F(std::optional<std::string>, version, {}, null)   \
  F(std::optional<std::int64_t>, age_days, {}, null) \
  F(bool, outdated, false)                           \
  F(std::optional<std::string>, path, {}, null)
KORVEL_RECORD(WorkerRow, KORVEL_WORKER_ROW_FIELDS)

// A component known only by its version.
#define KORVEL_VERSION_ROW_FIELDS(F) F(std::optional<std::string>, version, {}, null)
KORVEL_RECORD(VersionRow, KORVEL_VERSION_ROW_FIELDS)

// The in-process engine; this build has none.
#define KORVEL_ENGINE_ROW_FIELDS(F)                \
  F(bool, available, false)                        \
  F(std::optional<std::string>, version, {}, null)
KORVEL_RECORD(EngineRow, KORVEL_ENGINE_ROW_FIELDS)

// The package manager of the media worker's scripts.
#define KORVEL_NPM_ROW_FIELDS(F)                   \
  F(std::optional<std::string>, version, {}, null) \
  F(std::optional<std::string>, path, {}, null)
KORVEL_RECORD(NpmRow, KORVEL_NPM_ROW_FIELDS)

#define KORVEL_AUTH_ROWS_FIELDS(F) \
  F(AuthRow, hf, {})               \
  F(AuthRow, github, {})
KORVEL_RECORD(AuthRows, KORVEL_AUTH_ROWS_FIELDS)

using ComponentRows = NamedEntries<ComponentRow>;

}  // namespace korvel
