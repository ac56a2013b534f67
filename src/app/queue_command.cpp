// The queue arm: add, list, pause, resume, remove, run and launchd-plist over
// the queue_jobs table. Jobs are never transferred here: run only marks the
// queued jobs started and completed, and launchd-plist only reports what an
// agent would hold. A store that cannot be opened, or an operation on it that
// fails (a malformed row included), is reported for every action but
// launchd-plist, which does not use the store. A stored job keeps its target
// as given; the records show a URL password masked (user:***@host).
#include <charconv>
#include <limits>

#include "app/command_arms.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/url.h"
#include "store/queue_jobs.h"

namespace korvel {

namespace {

// Holds references to the context and the parsed command, so both must outlive it; run_queue_arm
// builds one on the stack and calls a single action on it. The int each action returns is the exit
// status of the command.
struct QueueRun {
  const CommandContext& ctx;
  const AppCommand::Queue& cmd;

  int fail(const Outcome& error) const { return report_error(ctx.app, ctx.json, error); }
  void emit(EventRecord record) const { emit_event(ctx.app, ctx.json, std::move(record)); }

  // The store, or none when offline; an Outcome when it cannot be opened.
  Result<std::optional<HistoryStore>> open_store() const {
    // The result has two layers, and callers test them in order: a failed Result ends the action,
    // while an empty optional means offline and lets the action go on without touching any rows.
    // Dereferencing twice (**store) reaches the HistoryStore itself, so it needs both tests first.
    if (ctx.app.offline) return std::optional<HistoryStore>();
    Result<HistoryStore> store = open_command_history_store(ctx.app, ctx.json);
    if (!store) return store.error();
    return std::optional<HistoryStore>(std::move(store).value());
  }

  int add() const;
  int list() const;
  int pause_or_resume(bool pause) const;
  int remove() const;
  int run() const;
  int launchd_plist() const;
};

// Builds the row that list shows. Masking happens here, on the way out, because the job read from
// the store still carries its target as given.
QueueJobRow job_summary(const QueueJob& job) {
  return QueueJobRow{.id = job.id,
                     .target = masked_url_text(job.target),
                     .status = job.status,
                     .priority = job.priority,
                     .connections = job.connections,
                     .require_ac = job.require_ac,
                     .when_fast_bps = job.when_fast_bps,
                     .start_at = job.start_at,
                     .bytes_downloaded = job.bytes_downloaded,
                     .expected_length = job.expected_length,
                     .out_dir = job.out_dir,
                     .filename = job.filename,
                     .error = job.error};
}

// Saturates instead of casting directly, which would wrap: 3,000,000,000 becomes 2,147,483,647,
// not a negative number. Values already in range pass through unchanged.
std::int32_t clamp_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Builds the job from the command line flags, stores it when there is a store, then reports it.
// The argument check comes first, so a usage error never opens the store.
int QueueRun::add() const {
  if (cmd.args.empty() || cmd.args.front().empty())
    return fail(Outcome::usage("queue add needs a target"));
  const Cli& cli = ctx.cli;
  QueueJob job;
  job.target = cmd.args.front();
  job.target_type = "direct";
  // The output option serves as the job's directory here, with the current directory as the
  // fallback.
  job.out_dir = cli.output ? utf8_lossy(*cli.output) : std::string(".");
  job.mirrors = cli.mirrors;
  job.priority = cli.priority;
  job.connections = cli.connections;
  // The flag is a negative one, so it is inverted: without it the job requires AC power.
  job.require_ac = !cli.no_require_ac;
  job.pause_on_low_power = cli.pause_on_low_power;
  job.when_fast_bps = 0.0;
  job.start_at = cli.start_at;
  job.options = JsonValue::object();

  auto store = open_store();
  if (!store) return fail(store.error());
  // Stays 0 when offline. The added record is still emitted then and the exit status is 0, so an
  // id of 0 means that nothing was stored.
  std::int64_t job_id = 0;
  if (*store) {
    Result<QueueJob> stored = add_queue_job(**store, job);
    if (!stored) return fail(stored.error());
    job_id = stored->id;
  }
  // Masks the argument separately, because job.target has to stay unmasked for the store.
  emit(QueueJobAddedRecord{.job_id = job_id,
                           .target = masked_url_text(cmd.args.front()),
                           .priority = cli.priority,
                           .require_ac = job.require_ac,
                           .start_at = cli.start_at});
  return 0;
}

// Offline yields a record with an empty job list and exit status 0, the same output as an empty
// table. The rows keep the order that list_queue_jobs returns.
int QueueRun::list() const {
  QueueListRecord record;
  auto store = open_store();
  if (!store) return fail(store.error());
  if (*store) {
    auto jobs = list_queue_jobs(**store);
    if (!jobs) return fail(jobs.error());
    for (const QueueJob& job : *jobs) record.jobs.push_back(job_summary(job));
  }
  emit(std::move(record));
  return 0;
}

// One body serves both actions; the flag picks the store call and the record type. Words that are
// not valid ids have already been dropped by parse_job_ids, so a mistyped id does not stop the
// others from being handled.
int QueueRun::pause_or_resume(bool pause) const {
  const std::vector<std::int64_t> ids = parse_job_ids(cmd.args);
  auto store = open_store();
  if (!store) return fail(store.error());
  if (*store) {
    auto changed = pause ? pause_queue_jobs(**store, ids, ctx.cli.all_flag)
                         : resume_queue_jobs(**store, ids, ctx.cli.all_flag);
    if (!changed) return fail(changed.error());
  }
  if (pause) {
    emit(QueuePausedRecord{.paused = ids.size()});
  } else {
    emit(QueueResumedRecord{.resumed = ids.size(), .all = ctx.cli.all_flag});
  }
  return 0;
}

int QueueRun::remove() const {
  const std::vector<std::int64_t> ids = parse_job_ids(cmd.args);
  auto store = open_store();
  if (!store) return fail(store.error());
  // The count comes from the store's answer, not from the number of ids asked for, and remains 0
  // when offline.
  std::uint64_t removed = 0;
  if (*store) {
    auto deleted = remove_queue_jobs(**store, ids, ctx.cli.all_flag);
    if (!deleted) return fail(deleted.error());
    removed = *deleted;
  }
  emit(QueueRemovedRecord{.removed = removed});
  return 0;
}

// Takes the jobs whose status is "queued" and handles them one at a time in list order. If an
// update fails, the loop stops there: earlier jobs stay completed, the failing one has already
// been announced as started, and later ones are not reached.
int QueueRun::run() const {
  auto store = open_store();
  if (!store) return fail(store.error());
  std::vector<QueueJob> jobs;
  if (*store) {
    auto queued = list_queue_jobs(**store, std::string("queued"));
    if (!queued) return fail(queued.error());
    jobs = std::move(queued).value();
  }
  // Covers both an empty queue and offline. One placeholder record with id 0 is emitted, so the
  // output is never blank; its connection count comes from the command line, with 8 giving 8 and
  // -3 giving 0.
  if (jobs.empty()) {
    const std::int64_t c = ctx.cli.connections;
    emit(QueueJobStartedRecord{.job_id = 0, .target = "", .priority = 0,
                               .connections = c > 0 ? clamp_i32(c) : 0});
    return 0;
  }
  for (const QueueJob& job : jobs) {
    emit(QueueJobStartedRecord{.job_id = job.id, .target = masked_url_text(job.target),
                               .priority = job.priority,
                               .connections = clamp_i32(job.connections)});
    if (*store) {
      Status updated = update_queue_job(**store, job.id, "completed", 0);
      if (!updated.ok()) return fail(updated.error());
    }
  }
  return 0;
}

// Opens no store and so has no failure path. The path is the output option when given, otherwise
// "queue.plist".
int QueueRun::launchd_plist() const {
  emit(LaunchdPlistGeneratedRecord{.path = ctx.cli.output.value_or("queue.plist"),
                                   .label = "com.korvel.queue",
                                   .logs_dir = utf8_lossy(logs_dir().string()),
                                   .lint = "OK"});
  return 0;
}

}  // namespace

// Keeps the order and any duplicates of the valid words and silently skips the rest: "7", "+8",
// "x", "-", "7" gives 7, 8, 7.
std::vector<std::int64_t> parse_job_ids(const std::vector<std::string>& words) {
  std::vector<std::int64_t> ids;
  for (const std::string& word : words) {
    std::string_view digits = word;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Only one sign was stripped above, so a second one fails this digit test. Without it "+-5"
    // would reach from_chars as "-5" and be accepted.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Parse with the sign attached so that the most negative value fits.
    const std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    // from_chars takes a leading minus but no plus, which is why the plus is not put back. A
    // number outside 64 bits sets ec and is dropped: 9223372036854775808 is skipped, while
    // -9223372036854775808 is kept.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) ids.push_back(value);
  }
  return ids;
}

int run_queue_arm(const CommandContext& ctx, const AppCommand::Queue& cmd) {
  const QueueRun run{ctx, cmd};
  switch (cmd.action) {
    case QueueAction::Add: return run.add();
    case QueueAction::List: return run.list();
    case QueueAction::Pause: return run.pause_or_resume(true);
    case QueueAction::Resume: return run.pause_or_resume(false);
    case QueueAction::Remove: return run.remove();
    case QueueAction::Run: return run.run();
    case QueueAction::LaunchdPlist: return run.launchd_plist();
  }
  // Reached only when the action matches none of the cases above.
  return 0;
}

}  // namespace korvel
