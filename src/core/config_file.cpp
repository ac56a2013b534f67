#include "core/config_file.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/config_json_text.h"
#include "core/engine_setting.h"
#include "core/outside_json.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/file_ops.h"

namespace korvel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kFileName = "config.json";
constexpr std::string_view kRenamedIsp = "Duronto Internet";

// The file holds a few hundred bytes; anything near this is not a configuration.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

std::atomic<std::uint64_t> g_save_counter{0};

// Reads the file's object into a record; nothing when the file must be set aside.
std::optional<KRVConfig> record_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto value = parse_config_text(text);
  if (!value || !value->is_object()) return std::nullopt;
  json object = retain_known_keys(*value);
  object["schema_version"] = 2;
  auto isp = object.find("isp");
  if (isp != object.end() && isp->is_string() && isp->get_ref<const std::string&>() == kRenamedIsp)
    *isp = "auto";
  auto record = deserialize_config(object);
  if (!record) return std::nullopt;
  if (!validate_config(*record)) return std::nullopt;
  return std::move(*record);
}

fs::path bad_copy_path(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  return bad;
}

Outcome not_utf8(std::string_view key) {
  return Outcome::failure(fmt::format("Could not serialize config: {} is not valid UTF-8", key));
}

struct ValueText {
  std::string& out;
  std::string_view key;
  const KRVConfig& c;
  Status operator()(std::int32_t KRVConfig::*m) const {
    out += std::to_string(c.*m);
    return {};
  }
  Status operator()(double KRVConfig::*m) const {
    if (!std::isfinite(c.*m))
      return Outcome::failure("Could not serialize config: stall_timeout must be a finite number");
    out += config_json_number_text(c.*m);
    return {};
  }
  Status operator()(bool KRVConfig::*m) const {
    out += c.*m ? "true" : "false";
    return {};
  }
  // The reader refuses a file that is not UTF-8; such a text is never written.
  Status operator()(std::string KRVConfig::*m) const {
    if (!is_valid_utf8(c.*m)) return not_utf8(key);
    out += plain_json_quote(c.*m);
    return {};
  }
  Status operator()(std::optional<std::string> KRVConfig::*m) const {
    if (!(c.*m)) {
      out += "null";
      return {};
    }
    if (!is_valid_utf8(*(c.*m))) return not_utf8(key);
    out += plain_json_quote(*(c.*m));
    return {};
  }
};

}  // namespace

fs::path config_path() { return home_dir() / kFileName; }

std::optional<json> parse_config_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser reads a NUL byte as the end of its input; valid JSON text has none.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return read_outside_json(text);
}

json retain_known_keys(const json& object) {
  json out = json::object();
  for (const ConfigField& field : config_fields()) {
    auto it = object.find(std::string(field.key));
    if (it != object.end()) out[std::string(field.key)] = *it;
  }
  return out;
}

namespace {

// The copy of a file that does not load: the bytes it was read with.
Status copy_aside(const fs::path& path, std::string_view bytes) {
  const fs::path bad = bad_copy_path(path);
  if (Status s = check_own_file(bad); !s) return s;
  remove_leftover_temps(bad);
  return write_file_atomically(bad, bytes, temp_beside(bad), Durability::Unflushed);
}

// What cannot be read within bounds (longer than the bound, a FIFO, a device)
// is not copied: waiting on it or copying it whole could take for ever. It is
// moved to the copy's name instead, replacing whatever was there (a link there
// is replaced, not followed). A directory is left where it is.
Status move_aside(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Outcome::io(std::make_error_code(std::errc::is_a_directory), path.string() + " is a directory");
  }
  if (::rename(path.c_str(), bad_copy_path(path).c_str()) != 0) {
    return Outcome::io(std::error_code(errno, std::generic_category()));
  }
  return {};
}

// Sets a file that does not load aside at "<path>.bad": a copy of the bytes
// read, or the file itself when it was refused unread.
Status set_aside(const fs::path& path, const Result<std::string>& read) {
  if (read) return copy_aside(path, *read);
  if (is_refused_file(read.error())) return move_aside(path);
  return read.error();
}

// config.json as a symbolic link is the user's arrangement: korvel writes no
// file through a link, and replacing the link would leave its target with the
// old settings unseen.
Status refuse_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return Outcome::io(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                     fmt::format("not replacing {}: it is a symbolic link to {}, and korvel writes no "
                                 "file through a link; change that file, or remove the link",
                                 path.string(), ec ? std::string("?") : target.string()));
}

}  // namespace

void backup_bad_config(const fs::path& path) { (void)set_aside(path, read_regular_file(path, kMaxFileBytes)); }

Status keep_config_before_replacing() {
  const fs::path path = config_path();
  if (Status s = refuse_link(path); !s) return s;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return {};
  auto text = read_regular_file(path, kMaxFileBytes);
  if (text && record_from_text(*text)) return {};
  if (!text && fs::is_directory(status)) return std::move(text).error();
  Status aside = set_aside(path, text);
  if (aside) return {};
  // A refused copy (a link or no regular file at the copy's name) names it already.
  const Outcome& cause = aside.error();
  const bool moved = !text && is_refused_file(text.error());
  const std::string why =
      !moved && is_refused_file(cause) ? cause.message()
                             : fmt::format("it could not be {} {} ({})", moved ? "moved to" : "copied to",
                                           bad_copy_path(path).string(), cause.message());
  return Outcome::io(cause.io_error(), fmt::format("not replacing {}: {}", path.string(), why));
}

Result<KRVConfig> load_config() {
  const fs::path path = config_path();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return default_config();

  auto text = read_regular_file(path, kMaxFileBytes);
  std::optional<KRVConfig> record;
  if (text) record = record_from_text(*text);
  if (!record) {
    (void)set_aside(path, text);
    return default_config();
  }
  if (Status s = set_engine(record->engine); !s) {
    (void)set_aside(path, text);
    return std::move(s).error();
  }
  return std::move(*record);
}

Result<std::string> config_file_text(const KRVConfig& config) {
  std::string out = "{\n";
  bool first = true;
  for (const ConfigField& field : config_fields()) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + plain_json_quote(field.key) + ": ";
    if (Status s = std::visit(ValueText{out, field.key, config}, field.member); !s) return std::move(s).error();
  }
  out += "\n}\n";
  return out;
}

std::string config_temp_file_name(std::uint64_t pid, std::uint64_t counter) {
  return fmt::format(".config_{}_{}_", pid, counter);
}

Status save_config(const KRVConfig& config) {
  return save_config(config, [](const std::filesystem::path& target, std::string_view bytes,
                                const TempName& temp) { return write_file_atomically(target, bytes, temp); });
}

Status save_config(const KRVConfig& config, const AtomicFileWriter& writer) {
  KRVConfig copy = config;
  copy.schema_version = 2;
  if (Status s = validate_config(copy); !s) return s;

  const fs::path home = home_dir();
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return Outcome::io(ec, fmt::format("cannot create {}: {}", home.string(), ec.message()));
  const fs::path target = home_dir() / kFileName;

  auto text = config_file_text(copy);
  if (!text) return std::move(text).error();
  const std::uint64_t counter = g_save_counter.fetch_add(1);
  remove_leftovers_of_gone_processes(home, ".config_", '_');
  const TempName temp{home / config_temp_file_name(static_cast<std::uint64_t>(::getpid()), counter), ".tmp"};
  return writer(target, *text, temp);
}

}  // namespace korvel
