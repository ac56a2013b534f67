// The ProgressSink the download road hands to the engine: it keeps the first
// progress record of the transfer (for the closing progress line and the name
// written), draws the progress table in text mode, reports watchdog actions as
// text lines or as watchdog_action JSON lines, and a resume state that could
// not be saved as an error line. Also the factory that package downloads use to
// make one sink per artifact.
//
// Error conventions: nothing here fails; every line goes to the OutputSink in
// one call, and the OutputSink reports nothing back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/progress.h"
#include "platform/clock.h"
#include "platform/output_sink.h"

namespace korvel {

// One progress record as the sink keeps it.
struct FirstProgress {
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t speed_bps = 0;

  bool operator==(const FirstProgress&) const = default;
};

// The mutex-guarded slot holding the first progress record of a transfer and
// the name of the file it writes.
class SharedProgress {
 public:
  // Stores `record` when the slot is still empty; later calls change nothing.
  void keep_first(const FirstProgress& record);
  // A copy of the slot's content (empty until the first record).
  std::optional<FirstProgress> content() const;
  // The file the engine writes, as its snapshots name it: set-up may have
  // numbered a server's name free ("x (1).iso"). Empty until one names it.
  void keep_dest(const std::filesystem::path& dest);
  std::filesystem::path dest() const;

 private:
  mutable std::mutex mutex_;
  std::optional<FirstProgress> first_;
  std::filesystem::path dest_;
};

// The clock's wall time in Unix seconds with their fraction (the display
// animates the bar of a transfer without a known total with it).
double display_clock_seconds(const Clock& clock);

struct ProgressSinkParts {
  std::optional<std::uint64_t> expected_size;  // used when a snapshot has no total
  std::string title;
  std::shared_ptr<OutputSink> output_sink;
  std::shared_ptr<SharedProgress> shared_progress;
  bool print_progress = false;  // draw progress and watchdog text lines
  bool json_mode = false;       // report watchdog actions as JSON lines
  // The title is the name of the file written, as the engine's snapshots
  // give it, in place of the name asked for.
  bool title_names_dest = false;
};

class TransferProgressSink final : public ProgressSink {
 public:
  explicit TransferProgressSink(ProgressSinkParts parts,
                                std::shared_ptr<const Clock> clock = real_clock());

  void on_progress(const ProgressSnapshot& snapshot) override;
  void on_watchdog_action(const WatchdogAction& action) override;
  // One error line, "resume state not saved: {error}"; the exit status is
  // not changed.
  void on_state_not_saved(const std::string& error) override;
  // A mirror_rejected record in JSON mode; otherwise one line naming the
  // mirror and why.
  void on_mirror_rejected(const RejectedUri& mirror) override;
  // The line itself in text mode; a resilience_event record of type
  // "resume_state_not_continued" with the line as its reason in JSON mode.
  void on_state_not_continued(const std::string& line) override;
  // The line itself in text mode; a resilience_event record of type
  // "resume_bytes_fetched_again", "resume_state_unsealed" or
  // "resume_key_mended" with the line as its reason in JSON mode.
  void on_resume_note(const ResumeNote& note) override;
  // A mirror_dropped record in JSON mode; otherwise one line naming the
  // mirror and why.
  void on_mirror_dropped(const DroppedUri& mirror) override;
  // Draws the finished transfer (all `size` bytes of `size` at the average
  // rate of the bytes this run fetched: those past the first record's) in
  // place of the last sample, which may be up to a tick old; the first record
  // kept stays as it is.
  void on_finished(std::uint64_t size, double avg_speed_bps);

  const ProgressSinkParts& parts() const { return parts_; }

 private:
  void draw(const ProgressSnapshot& snapshot);

  ProgressSinkParts parts_;
  std::shared_ptr<const Clock> clock_;
};

// The final component of `dest` as text, else `fallback` (the URL text).
std::string progress_title(const std::filesystem::path& dest, std::string_view fallback);

// Makes sinks that print progress (never JSON) into one OutputSink.
class ProgressSinkFactory {
 public:
  explicit ProgressSinkFactory(std::shared_ptr<OutputSink> output_sink)
      : output_sink_(std::move(output_sink)) {}

  // A new sink with its own empty SharedProgress, printing on, JSON off.
  std::unique_ptr<TransferProgressSink> make_progress_sink(
      const std::string& title, std::optional<std::uint64_t> expected_size) const;
  // The same, releasing the factory's reference to the OutputSink afterwards.
  std::unique_ptr<TransferProgressSink> into_progress_sink(
      const std::string& title, std::optional<std::uint64_t> expected_size) &&;

 private:
  std::shared_ptr<OutputSink> output_sink_;
};

using SharedProgressSinkFactory = std::shared_ptr<const ProgressSinkFactory>;

}  // namespace korvel
