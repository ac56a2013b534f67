// config.json: loading (forgiving: anything wrong with the file gives the
// defaults and the file set aside at "config.json.bad"; the file itself is
// never rewritten) and saving (strict: only a validated record is written,
// through a new temporary ".config_<pid>_<n>_<random>.tmp" in the home
// directory that is flushed and moved over the file; "config.json.bad" is made
// the same way).
//
// Setting aside: a file read within 4 MiB is copied (the bytes read) to
// "config.json.bad". What cannot be read so (a longer file, a FIFO, a device)
// is neither waited on nor copied: it is moved to "config.json.bad". A
// directory, or a file that cannot be read, is left as it is.
//
// Error conventions: load_config fails only when the engine setting cannot be
// applied; save_config returns validation failures as Usage, file-system
// failures as Io and a record the file cannot express (a text that is not
// valid UTF-8, a stall_timeout that is not finite) as Failure "Could not
// serialize config: ...".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/outcome.h"
#include "platform/file_ops.h"

namespace korvel {

// home_dir()/config.json at the moment of the call.
std::filesystem::path config_path();

Result<KRVConfig> load_config();

// How save_config puts the bytes in place (replaceable in tests).
using AtomicFileWriter = std::function<Status(const std::filesystem::path& target,
                                              std::string_view bytes, const TempName& temp)>;

// Validates a copy of the record (schema_version forced to 2) and writes it.
Status save_config(const KRVConfig& config);
Status save_config(const KRVConfig& config, const AtomicFileWriter& writer);

// Sets the file aside at "<path>.bad" as described above; failures are ignored.
void backup_bad_config(const std::filesystem::path& path);

// Run before config set or reset replaces config.json, so that no setting the
// user wrote is lost unseen: a file that does not load is set aside at
// "config.json.bad" first; none, or one that loads, needs nothing. Fails with
// Io, changing nothing, when config.json is a symbolic link ("not replacing
// {path}: it is a symbolic link to {target}, and korvel writes no file through
// a link; change that file, or remove the link"), a directory ("{path} is not
// a regular file"), or cannot be set aside: "not replacing {path}: it could not
// be copied to {path}.bad ({reason})" (or "moved to"), or "not replacing
// {path}: {path}.bad is a symbolic link" (or "is not a regular file": a copy is
// never written through a link).
Status keep_config_before_replacing();

// A copy of the object holding only the 24 configuration keys.
nlohmann::json retain_known_keys(const nlohmann::json& object);

// Parses the file's text as exactly one JSON value (trailing JSON white space
// allowed; a byte-order mark, NUL, any other trailing text and nesting deeper
// than 128 arrays or objects are refused).
std::optional<nlohmann::json> parse_config_text(std::string_view text);

// The whole file for a record: pretty-printed, keys in declaration order,
// ending with "}" and one line feed.
Result<std::string> config_file_text(const KRVConfig& config);

// The start of a temporary's name, ".config_{pid}_{counter}_"; 12 random
// letters and digits and ".tmp" follow, so that nobody can foresee the name.
// Temporaries of processes that are gone are removed at the next save.
std::string config_temp_file_name(std::uint64_t pid, std::uint64_t counter);

}  // namespace korvel
