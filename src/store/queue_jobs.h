// The persistent job queue (table queue_jobs): adding, reading, listing, updating,
// pausing, resuming and removing jobs.
//
// The store gives no meaning to a job's fields beyond the list order (priority
// descending, then id ascending) and the status changes below; it stores and returns
// them. Reading is lenient about the two JSON columns: a broken mirror list reads as
// no mirrors and broken options as JSON null. Every database failure is reported as
// Failure "sqlite error: {}"; no operation runs inside a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/outcome.h"
#include "store/history_store.h"
#include "store/statement.h"

namespace korvel {

// One row of queue_jobs as the store takes and returns it.
struct QueueJob {
  std::int64_t id = 0;                      // assigned by the database
  std::string target;                       // stored trimmed of Unicode white space
  std::string target_type = "direct";
  std::string out_dir;
  std::optional<std::string> filename;
  std::vector<std::string> mirrors;         // column mirrors_json
  std::int64_t priority = 0;
  std::int64_t connections = 16;            // stored clamped to 1..16
  std::string status = "queued";            // set by the store on insert
  bool require_ac = true;
  bool pause_on_low_power = false;
  double when_fast_bps = 0.0;
  std::optional<std::string> start_at;
  std::optional<std::int64_t> expected_length;
  std::optional<std::string> expected_digest;
  std::string category;
  std::int64_t bytes_downloaded = 0;        // 0 on insert
  std::optional<std::string> error;         // NULL on insert
  nlohmann::json options = nlohmann::json::object();  // column options_json
  std::string created_at;                   // local time of the insert
  std::string updated_at;                   // local time of the last change

  bool operator==(const QueueJob&) const = default;
};

// Inserts the job as 'queued' and returns it as stored (id, status and times set).
Result<QueueJob> add_queue_job(const HistoryStore& store, const QueueJob& job);

// The job with this id, or none.
Result<std::optional<QueueJob>> get_queue_job(const HistoryStore& store, std::int64_t id);

// Every job, or only those whose status equals `status` exactly.
Result<std::vector<QueueJob>> list_queue_jobs(const HistoryStore& store,
                                              const std::optional<std::string>& status = {});

// Sets the status; bytes and file name keep their stored values when not given, the
// error is cleared when not given. An unknown id is no error and writes nothing.
Status update_queue_job(const HistoryStore& store, std::int64_t id, std::string_view status,
                        std::optional<std::int64_t> bytes_downloaded = {},
                        std::optional<std::string> error = {},
                        std::optional<std::string> filename = {});

// Pause: with `all`, every queued or running job; else the listed jobs that are not
// completed. Resume: with `all`, every paused, running or failed job; else the listed
// jobs that are not completed; the error is cleared. Remove: with `all`, every job;
// else the listed ones, completed included. No ids and no `all`: 0, nothing runs.
// Each gives the number of rows changed or deleted.
Result<std::uint64_t> pause_queue_jobs(const HistoryStore& store,
                                       const std::vector<std::int64_t>& ids, bool all);
Result<std::uint64_t> resume_queue_jobs(const HistoryStore& store,
                                        const std::vector<std::int64_t>& ids, bool all);
Result<std::uint64_t> remove_queue_jobs(const HistoryStore& store,
                                        const std::vector<std::int64_t>& ids, bool all);

// The mapping of one queue_jobs row (read by column name).
DbResult<QueueJob> queue_job_from_row(Statement& row);

// The stored forms of the two JSON columns, and their lenient readers.
Result<std::string> mirrors_to_json(const std::vector<std::string>& mirrors);
Result<std::string> options_to_json(const nlohmann::json& options);
std::vector<std::string> mirrors_from_json(const std::optional<std::string>& text);
nlohmann::json options_from_json(const std::optional<std::string>& text);

}  // namespace korvel
