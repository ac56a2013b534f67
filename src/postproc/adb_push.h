// Copying a file to the first attached Android device with adb and asking the
// device's media scanner to index it. Every adb call goes through the
// time-limited runner.
//
// Error conventions: the only error is the runner's time-out Failure. adb
// missing, no device, a first device that is not ready and a failed push all
// give false without a message.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "postproc/adb_runner.h"

namespace korvel {

struct AdbDevice {
  std::string serial;
  std::string state;  // "device" when usable
  std::string name;   // the "model:" token with '_' as blanks, else "Android Device"
};

// The device lines after the header line; offline devices and lines of fewer
// than two tokens are skipped.
std::vector<AdbDevice> parse_adb_devices(std::string_view text);

// "devices -l", parsed; an empty list when adb gives no output.
Result<std::vector<AdbDevice>> list_adb_devices(const AdbRunner& runner = {});

// Pushes to `remote_dir` on the first device when it is ready, then asks for
// a media scan of the pushed file; true when both were run.
Result<bool> adb_push(const std::filesystem::path& file, std::string_view remote_dir,
                      const AdbRunner& runner = {});

// The file URI of the pushed file as one single-quoted device-shell word, its
// path percent-encoded: "'file:///sdcard/Music/a%20b.mp3'".
std::string media_scan_uri_word(std::string_view remote_dir, std::string_view file_name);

}  // namespace korvel
