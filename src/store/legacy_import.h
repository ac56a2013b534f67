// The one-time import of history.json, the download history of an older
// implementation, into the downloads table.
//
// Runs inside the schema step on a connection no one else holds yet. A missing,
// unreadable, non-UTF-8, unparsable or non-array file is no error: the import is
// marked done (schema_meta json_migrated = '1') and the file is left untouched. Only
// database failures are returned (as DbError); rows inserted before a failing one stay.
#pragma once

#include <filesystem>

#include "store/connection.h"
#include "store/db_error.h"
#include "store/local_time.h"

namespace korvel {

DbStatus import_history_json(Connection& conn, const std::filesystem::path& json_path,
                             const Clock& clock);

}  // namespace korvel
