/*
 * Finds a device through adb, copies a file to it and asks for a media scan of the copy. The push
 * runs only when the first device parsed from the listing is ready, and the scan only after the
 * push exits with 0. Both commands name that device's serial, so they reach the same one when
 * several are attached. A runner error at any step ends the work and is passed on.
 */
#include "postproc/adb_push.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace korvel {

namespace {

// The root "/" becomes empty; callers add one slash back, so it still works as a directory.
std::string without_trailing_slashes(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// Works byte by byte on the UTF-8 text: "é" becomes %C3%A9. Slashes stay, since they separate the
// path's parts.
std::string percent_encoded_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// A local path adb would read as an option gets "./" in front.
std::string local_path_argument(const std::filesystem::path& file) {
  std::string text = utf8_lossy(file.string());
  return text.starts_with('-') ? "./" + text : text;
}

}  // namespace

std::vector<AdbDevice> parse_adb_devices(std::string_view text) {
  std::vector<AdbDevice> devices;
  std::size_t start = text.find('\n');
  while (start != std::string_view::npos && start < text.size()) {
    ++start;
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Moved on before the checks below, so that a skipped line still advances the loop; npos after
    // the last line ends it.
    start = end;
    line = trim_unicode(line);
    // The word is looked for in the whole line, not just in the state column.
    if (line.empty() || line.find("offline") != std::string_view::npos) continue;
    const auto tokens = split_unicode_whitespace(line);
    if (tokens.size() < 2) continue;
    AdbDevice device{std::string(tokens[0]), std::string(tokens[1]), "Android Device"};
    for (std::size_t i = 2; i < tokens.size(); ++i) {
      if (!tokens[i].starts_with("model:")) continue;
      device.name = std::string(tokens[i].substr(6));
      std::replace(device.name.begin(), device.name.end(), '_', ' ');
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

Result<std::vector<AdbDevice>> list_adb_devices(const AdbRunner& runner) {
  AdbRunResult run = runner.run({"devices", "-l"});
  if (!run) return std::move(run).error();
  if (!*run) return std::vector<AdbDevice>();
  return parse_adb_devices(utf8_lossy((*run)->stdout_bytes));
}

std::string media_scan_uri_word(std::string_view remote_dir, std::string_view file_name) {
  const std::string path = fmt::format("{}/{}", without_trailing_slashes(remote_dir), file_name);
  // A single quote in the name is already %27 here, so it cannot end the quoted word early.
  return fmt::format("'file://{}'", percent_encoded_path(path));
}

Result<bool> adb_push(const std::filesystem::path& file, std::string_view remote_dir,
                      const AdbRunner& runner) {
  auto devices = list_adb_devices(runner);
  if (!devices) return std::move(devices).error();
  // Later devices are not tried: when the first is "unauthorized", a ready second one is left
  // alone.
  if (devices->empty() || devices->front().state != "device") return false;
  const std::string serial = devices->front().serial;
  const std::string dir = without_trailing_slashes(remote_dir);
  // The trailing slash makes adb treat the target as a directory and keep the file's own name,
  // which the scan URI below relies on.
  AdbRunResult pushed =
      runner.run({"-s", serial, "push", local_path_argument(file), fmt::format("{}/", dir)});
  if (!pushed) return std::move(pushed).error();
  if (!*pushed || (*pushed)->exit_status != 0) return false;
  const std::string name = utf8_lossy(file.filename().string());
  AdbRunResult scanned = runner.run({"-s", serial, "shell", "am", "broadcast", "-a",
                                     "android.intent.action.MEDIA_SCANNER_SCAN_FILE", "-d",
                                     media_scan_uri_word(dir, name)});
  // The scan's exit status is not looked at: the file is already on the device, so only a runner
  // error changes the result.
  if (!scanned) return std::move(scanned).error();
  return true;
}

}  // namespace korvel
