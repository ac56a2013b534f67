// What a running transfer reports upward: its status, the progress snapshot
// taken at every tick, and the ProgressSink interface the caller hands to the
// download driver (progress first, then the watchdog's action for that tick).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/uri_pool.h"
#include "watchdog/records.h"

namespace korvel {

// A line set-up has for the transfer's user about its resume states.
struct ResumeNote {
  enum class Kind {
    FetchedAgain,  // "{part file} holds other bytes than its state recorded: {n} bytes are fetched again"
    Unsealed,      // "{state file} is written without a seal, so a stop restarts this download: {why} ({remedy})"
    KeyMended,     // "{key} could be read or written by other users (mode 0640): its mode is now 0600"
  };
  Kind kind;
  std::string line;
};

// The status byte of a transfer; values above Finishing are terminal.
enum class TransferStatus : std::uint8_t {
  Running = 2,
  Paused = 3,
  Finishing = 4,
  Completed = 5,
  Failed = 6,
  Cancelled = 7,
};

constexpr bool is_terminal(TransferStatus s) {
  return static_cast<std::uint8_t>(s) > static_cast<std::uint8_t>(TransferStatus::Finishing);
}

struct ProgressSnapshot {
  bool total_known = false;          // whether total_bytes is the final size
  std::uint64_t total_bytes = 0;     // in single-stream mode: bytes so far
  std::optional<std::string> failure;
  std::filesystem::path dest;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t speed_bps = 0;
  std::uint64_t connections = 0;     // segments a worker holds now
  TransferStatus status = TransferStatus::Running;

  // The total when it is known.
  std::optional<std::uint64_t> total() const {
    return total_known ? std::optional<std::uint64_t>(total_bytes) : std::nullopt;
  }
  bool operator==(const ProgressSnapshot&) const = default;
};

// The observer of one download. The calls come from one task, one after
// another; progress and watchdog actions never after the download driver's
// loop has ended.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void on_progress(const ProgressSnapshot& snapshot) = 0;
  virtual void on_watchdog_action(const WatchdogAction& action) = 0;
  // A resume-state file could not be written while the transfer goes on
  // (`error` names it and says why): a stop now resumes from an earlier
  // point, or from the start. Called at most once per transfer, at a tick or
  // as the driver's loop ends.
  virtual void on_state_not_saved(const std::string& error) { (void)error; }
  // A mirror was dropped for serving another file than the URL asked for;
  // the transfer goes on with the others. Called once per mirror, at a tick
  // or as the driver's loop ends.
  virtual void on_mirror_rejected(const RejectedUri& mirror) { (void)mirror; }
  // A saved resume state was not continued: `line` names its file and says
  // why ("{state file} was not written by korvel: starting afresh"). Called
  // at most once per transfer, before its first progress.
  virtual void on_state_not_continued(const std::string& line) { (void)line; }
  // Set-up has a word about the transfer's resume states (ResumeNote): saved
  // bytes fetched again, states written without a seal, a key mended. Called
  // before the transfer's first progress.
  virtual void on_resume_note(const ResumeNote& note) { (void)note; }
  // A mirror was dropped for answering ranged requests with the whole file
  // while another URL serves ranges; the transfer goes on with the others.
  // Called once per mirror, at a tick or as the driver's loop ends.
  virtual void on_mirror_dropped(const DroppedUri& mirror) { (void)mirror; }
};

}  // namespace korvel
