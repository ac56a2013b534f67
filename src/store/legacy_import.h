// The one-time import of history.json, the download history of an older
// implementation, into the downloads table.
//
// Runs inside the schema step on a connection no one else holds yet. A missing,
// unreadable, non-UTF-8, unparsable or non-array file is no error: the import is
// marked done (schema_meta json_migrated = '1') and the file is left untouched.
//
// The file is taken only within bounds: at most kMaxLegacyHistoryBytes, at most
// kMaxLegacyHistoryEntries elements in its array and kMaxLegacyHistoryValues
// JSON values in all, counted without building the document. A file past a
// bound is not read further: it is moved to the first free set-aside name
// ("history.json.bad", "history.json.bad.2", ...), the import is marked done
// with nothing imported, and the result is the one line saying so: "{path} not
// imported ({why}): set aside as {bad}; the history starts empty" (or "... not
// imported ({why}), and it could not be set aside: {reason}; ...").
//
// Only database failures are returned (as DbError); rows inserted before a
// failing one stay.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "store/connection.h"
#include "store/db_error.h"
#include "store/local_time.h"

namespace korvel {

// The older implementation kept its newest 50 entries by default; these bounds
// leave two hundred times that, each entry up to 1.6 KiB (a long URL, path and
// name), and 20 JSON values to an entry on average (an entry has ten keys).
inline constexpr std::size_t kMaxLegacyHistoryBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxLegacyHistoryEntries = 10000;
inline constexpr std::size_t kMaxLegacyHistoryValues = 20 * kMaxLegacyHistoryEntries;

// Success, with the line to show the user when the file was set aside.
DbResult<std::optional<std::string>> import_history_json(Connection& conn,
                                                         const std::filesystem::path& json_path,
                                                         const Clock& clock);

}  // namespace korvel
