#include "engine/transfer_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/url_helpers.h"
#include "engine/checkpoint.h"
#include "engine/free_name.h"
#include "engine/resume_check.h"
#include "engine/resume_seal.h"
#include "engine/retry_pacing.h"
#include "engine/row_digest.h"
#include "engine/saved_rows.h"
#include "engine/state.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/name_removal.h"

namespace korvel {

namespace {

std::vector<Segment> fresh_rows(std::uint64_t total) {
  if (total == 0) return {};
  Segment row;
  row.end = total;
  return {row};
}

std::vector<Segment> saved_rows(const std::vector<SavedSegment>& saved) {
  std::vector<Segment> rows;
  rows.reserve(saved.size());
  for (const SavedSegment& s : saved) {
    Segment row;
    row.start = s.start;
    row.committed = row.reserved = s.cursor;
    row.end = s.end;
    row.digest = s.digest;
    rows.push_back(row);
  }
  return rows;
}

// What set-up decided before it touches the part file.
struct Plan {
  bool single_stream = false;
  std::uint64_t total = 0;
  std::vector<Segment> rows;
  std::optional<ResumeState> base;  // the saved record the transfer continues
  bool resumed = false;             // rows come from the saved state
  std::optional<Hash> saved_checksum;  // of a single-stream state now restarted ranged
  // Why a saved state is not continued, as the line said about it.
  std::optional<std::string> not_continued;
  // Saved bytes the part file no longer holds, as the line said about them.
  std::optional<std::string> fetched_again;
};

// The saved segments as the part file holds them: a state sealed with the
// digests of its bytes is checked against them, an earlier version's is taken
// as the file holds it.
Result<std::vector<SavedSegment>> segments_held(const PartFile& part, ResumeState& saved, Plan& plan) {
  const DigestUse use = continued_on_identity(saved) ? DigestUse::Take : DigestUse::Check;
  auto held = read_saved_bytes(part.fd(), part.path(), std::move(saved.segments), use);
  if (!held) return std::move(held).error();
  if (held->fetched_again > 0) {
    plan.fetched_again = part.path().string() + " holds other bytes than its state recorded: " +
                         std::to_string(held->fetched_again) + " bytes are fetched again";
  }
  return std::move(held->segments);
}

std::vector<std::string> pool_urls(const DownloadRequest& request, const ProbeResult& probe);

// A file of known length runs over rows unless no URL may serve them: one
// that serves no ranges streams the first row while the mirrors serve the
// others.
bool over_rows(const DownloadRequest& request, const ProbeResult& probe) {
  return probe.size && (probe.accept_ranges || pool_urls(request, probe).size() > 1);
}

// `part`: the part file held open, none when it is missing; `part_length` its length.
Result<Plan> plan_transfer(const DownloadRequest& request, const ProbeResult& probe, const PartFile* part,
                           std::optional<std::uint64_t> part_length) {
  Plan plan;
  plan.single_stream = !over_rows(request, probe);
  plan.total = plan.single_stream ? kUnknownTotal : *probe.size;
  plan.rows = fresh_rows(plan.total);
  if (!request.resume) return plan;

  const std::filesystem::path state_path = resume_state_path(request.dest);
  auto read = read_saved_state(state_path);
  if (!read && is_refused_file(read.error())) return std::move(read).error();
  if (!read) return invalid_resume_state(read.error().message());
  if (!*read) return plan;  // an empty state file claims nothing: start afresh
  std::optional<ResumeState>& saved = *read;
  if (!part_length || part == nullptr) return invalid_resume_state("part file is missing");
  // A state korvel did not write for this part file (one put there with it,
  // or of another key) continues nothing: the transfer starts afresh, and
  // says so. An earlier version's continues while its part file is the one
  // it names.
  if (auto why = not_korvels_state(*saved, *part_length, identity_of_open(part->fd()))) {
    plan.not_continued = not_continued_line(state_path, *why);
    return plan;
  }
  if (saved->unknown_size) {
    plan.not_continued = not_continued_line(state_path, "is of a download without ranges, which cannot resume");
    // A single stream cannot resume: start from zero on the saved record. A
    // transfer that is ranged now gets a new record and keeps only the saved
    // checksum, so that it can itself be resumed later.
    if (plan.single_stream) {
      plan.base = std::move(*saved);
    } else {
      plan.saved_checksum = saved->checksum;
    }
    return plan;
  }
  const RemoteFile now{request.url, probe.final_url, probe.size, !plan.single_stream, probe.texts};
  if (auto why = remote_file_mismatch(*saved, now)) {  // another file now: start afresh
    plan.not_continued = not_continued_line(state_path, "is of another version of the file (" + *why + ")");
    return plan;
  }
  if (!segments_tile(saved->segments, plan.total)) {
    return invalid_resume_state("saved segments do not tile the file");
  }
  auto held = segments_held(*part, *saved, plan);
  if (!held) return held.error();
  plan.rows = saved_rows(join_saved_rows(*held));
  plan.base = std::move(*saved);
  plan.resumed = true;
  return plan;
}

ResumeState new_record(const DownloadRequest& request, const ProbeResult& probe, const Plan& plan,
                       const std::optional<Hash>& checksum) {
  ResumeState r;
  r.url = request.url;
  r.final_url = probe.final_url;
  r.dest = request.dest;
  r.size = plan.single_stream ? 0 : plan.total;
  r.validators = probe.validators;
  r.checksum = checksum;
  r.unknown_size = plan.single_stream;
  r.suggested_name = probe.suggested_name;
  r.version_texts = probe.texts;
  return r;
}

// The answering URL, then the typed URL when its probe failure may pass (it
// rests a while like a mirror, note_probe_failures), then the mirrors.
std::vector<std::string> pool_urls(const DownloadRequest& request, const ProbeResult& probe) {
  std::vector<std::string> urls{probe.final_url};
  const auto add = [&](const std::string& url) {
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
  };
  for (const PassingFailure& f : probe.passing_failures) {
    if (f.uri == request.url) add(f.uri);
  }
  for (const std::string& m : request.mirrors) add(m);
  return urls;
}

// The URIs that failed the probe: one whose failure may pass rests a while
// (a fault, uri_pool.h), at least what a busy answer asks within the busy
// limit; the others are given up for the transfer.
void note_probe_failures(UriPool& pool, const ProbeResult& probe, std::chrono::nanoseconds busy_cap) {
  const Clock& clock = *real_clock();
  const SteadyTime now = clock.steady_now();
  for (const std::string& failed : probe.failed_uris) {
    const auto passing = std::find_if(probe.passing_failures.begin(), probe.passing_failures.end(),
                                      [&](const PassingFailure& f) { return f.uri == failed; });
    std::optional<std::chrono::nanoseconds> asked;
    if (passing != probe.passing_failures.end() && passing->retry_after) {
      asked = busy_wait_within(*passing->retry_after, 0, busy_cap, clock);
    }
    if (passing != probe.passing_failures.end() && (!passing->retry_after || asked)) {
      pool.note_fault(failed, now, passing->answered, now, asked);
    } else {
      pool.mark_uri_failed(failed);
    }
  }
}

// `length`: the part file's length as set-up read it, if it did. A file this
// set-up made is given its length unread.
Status prepare_part_file(PartFile& file, const Plan& plan, std::optional<std::uint64_t> length) {
  if (plan.single_stream) return file.set_length(0);
  if (file.created()) return file.set_length(plan.total);
  if (!length) {
    auto read = file.length();
    if (!read) return read.error();
    length = *read;
  }
  if (*length != plan.total) return file.set_length(plan.total);
  return {};
}

// A fresh ranged transfer starts with the byte the probe already holds,
// written and committed after the first checkpoint, which thus claims no byte
// and needs no flush. The server is never asked for that byte twice. A failed
// write leaves the row as it was: the byte is fetched with the rest.
// Only an ETag ties that byte to the rest: the row holding it sends the tag as
// If-Range, so a file changed since the probe comes back whole. Without one
// (a Last-Modified may stay the same across versions) worker 0 asks from 0.
void take_probe_byte(SharedTransfer& t, const ProbeResult& probe) {
  if (!probe.first_byte || !probe.validators.etag || t.segments.stream.from_start() || t.segments.rows.empty()) {
    return;
  }
  if (!t.part_file.write_at(&*probe.first_byte, 1, 0)) return;
  Segment& first = t.segments.rows.front();  // fresh: [0, size), nothing committed
  first.committed = first.reserved = 1;
  first.digest = extend_row_digest(kEmptyRowDigest, {&*probe.first_byte, 1});
  t.downloaded += 1;
}

// The request as set-up follows it: a name the server chose moves to a free
// one (free_name.h) before any file of it is opened, and is resumed exactly
// when that name holds this download's own files. Any other request is
// followed as given, uncopied.
struct NamedRequest {
  std::optional<DownloadRequest> renamed;  // only for a name the server chose
  unsigned number = 0;                     // of the free name
  // A fresh free name's part file, made new, and the device and inode of the
  // empty state file made new beside it: the claim of that name.
  std::optional<PartFile> part;
  std::optional<std::pair<dev_t, ino_t>> made_state;
};

bool exists_error(const Outcome& error) { return error.io_error() == std::errc::file_exists; }

// Claims a fresh free name: its part file and its state file are both made
// new, so two runs never share a name; one made first by another run sends
// this one on to the next number.
Result<bool> claim_name(NamedRequest& named, PartWrites& writes) {
  const std::filesystem::path& dest = named.renamed->dest;
  auto part = PartFile::open_locked(part_file_path(dest), Creation::NewOnly, writes);
  if (!part) return exists_error(part.error()) ? Result<bool>(false) : Result<bool>(part.error());
  auto state = open_own_writable(resume_state_path(dest), Creation::NewOnly, kStateFileMode);
  if (!state) {
    remove_name_of_open_file(part->path(), part->fd());
    return exists_error(state.error()) ? Result<bool>(false) : Result<bool>(state.error());
  }
  struct stat made {};
  if (::fstat(state->fd.get(), &made) == 0) named.made_state = std::pair(made.st_dev, made.st_ino);
  named.part = std::move(*part);
  return true;
}

Result<NamedRequest> at_free_name(const DownloadRequest& given, PartWrites& writes) {
  NamedRequest named;
  if (!given.keep_existing) return named;
  for (unsigned from = 0;;) {
    auto chosen = choose_free_name(given.dest, given.url, from);
    if (!chosen) return chosen.error();
    named.renamed = given;
    named.renamed->dest = std::move(chosen->dest);
    named.renamed->resume = chosen->resume;
    named.number = chosen->number;
    if (chosen->resume) return named;  // its own files: opened to resume
    auto claimed = claim_name(named, writes);
    if (!claimed) return claimed.error();
    if (*claimed) return named;
    from = chosen->number + 1;
  }
}

// The files this set-up made go with a set-up that fails after it: the part
// file, and the state file it claimed a name with while that is still empty.
void discard_made_files(const PartFile& part, const std::filesystem::path& state_path,
                        const std::optional<std::pair<dev_t, ino_t>>& made_state) {
  if (part.created()) remove_name_of_open_file(part.path(), part.fd());
  if (made_state) remove_name_of_file(state_path, made_state->first, made_state->second);
}

// What the transfer's user is told of the key its states are sealed with:
// one mended, or none to seal with (a stop would restart the download).
std::vector<ResumeNote> key_notes(const SharedTransfer& t) {
  std::vector<ResumeNote> notes;
  if (auto mended = take_resume_key_notice()) notes.push_back({ResumeNote::Kind::KeyMended, std::move(*mended)});
  if (!t.resume_state || t.segments.stream.from_start()) return notes;
  const std::shared_ptr<const ResumeKey> key = resume_key();
  if (key->secret.empty()) {
    notes.push_back({ResumeNote::Kind::Unsealed, t.state_path.string() +
                                                     " is written without a seal, so a stop restarts this "
                                                     "download: " + unusable_key_text(*key)});
  }
  return notes;
}

}  // namespace

Result<OpenedTransfer> open_segmented_transfer(Executor ex, const DownloadRequest& given,
                                               const ProbeResult& probe, EngineClientPtr client,
                                               const TransferLimits& limits,
                                               PartWrites& writes) {
  auto named = at_free_name(given, writes);
  if (!named) return named.error();
  const DownloadRequest& request = named->renamed ? *named->renamed : given;
  std::filesystem::path part_path = part_file_path(request.dest);
  std::optional<Hash> checksum = probe.checksum ? probe.checksum : request.expected_checksum;

  std::vector<std::string> urls = pool_urls(request, probe);
  const auto typed = std::find(urls.begin(), urls.end(), request.url);
  const std::size_t typed_at = typed == urls.end() ? 0 : static_cast<std::size_t>(typed - urls.begin());
  auto pool = new_uri_pool(std::move(urls), real_clock(), typed_at);
  if (!pool) return pool.error();
  note_probe_failures(**pool, probe, limits.busy_backoff_cap);
  // The probe's own 206: the answering URL serves ranges. Its 200 without
  // ranges, beside mirrors: it serves the whole file only.
  if (probe.size_from_range) (*pool)->served_range(probe.final_url);
  if (!probe.accept_ranges && over_rows(request, probe)) (*pool)->note_whole_answer_to_range(probe.final_url);

  // Whatever is odd at the state file's name stays as it is: the transfer,
  // which would replace it at its first checkpoint, does not start.
  std::filesystem::path state_path = resume_state_path(request.dest);
  if (Status s = check_own_file(state_path); !s) return s.error();
  if (!request.keep_existing) {
    if (Status s = check_destination(request.dest); !s) return s.error();
  }
  // Temporaries beside the state file named like those of a gone process are
  // left as they are: a file of that form is not known to be one korvel made.
  // The part file is held from here to the move: every later act on it goes
  // through this descriptor. One to resume must be there already; a fresh
  // free name's was made with its claim.
  Result<PartFile> part = named->part ? Result<PartFile>(std::move(*named->part))
                                      : PartFile::open_locked(part_path,
                                                              request.resume ? Creation::ExistingOnly
                                                                             : Creation::NewOrExisting,
                                                              writes);
  if (!part && part.error().io_error() != std::errc::no_such_file_or_directory) return part.error();
  std::optional<std::uint64_t> part_length;
  // A part file made just now is empty; only one that was there has a length to read.
  if (part && !part->created()) {
    auto length = part->length();
    if (!length) return length.error();
    part_length = *length;
  }
  auto plan = plan_transfer(request, probe, part ? &*part : nullptr, part_length);
  if (!plan) return plan.error();
  if (!part) part = PartFile::open_locked(part_path, Creation::NewOrExisting, writes);
  if (!part) return part.error();
  // With the part file held no other run writes the state file: a new state
  // a killed run linked beside it and never renamed over it goes, where its
  // content proves it one: a state korvel sealed for this download.
  remove_unplaced_replacements(state_path, [&](std::string_view content) {
    return is_own_state_of(content, request.url);
  });
  if (Status s = prepare_part_file(*part, *plan, part_length); !s) {
    discard_made_files(*part, state_path, named->made_state);
    return s.error();
  }

  ResumeState record;
  if (plan->base) {
    record = std::move(*plan->base);
    if (checksum) record.checksum = checksum;
    // A state moved or copied with its part file is continued where it is now.
    record.dest = request.dest;
    if (plan->single_stream) {
      record.unknown_size = true;
      record.size = 0;
      record.segments.clear();
    }
    // The probe's texts describe the version this run fetches; a resumed
    // record matched them and keeps a saved text the probe did not bring.
    Validators& texts = record.version_texts;
    if (!plan->resumed || !texts.etag) texts.etag = probe.texts.etag;
    if (!plan->resumed || !texts.last_modified) texts.last_modified = probe.texts.last_modified;
  } else {
    record = new_record(request, probe, *plan, checksum ? checksum : plan->saved_checksum);
  }

  auto t = std::make_shared<SharedTransfer>(ex, request.rate_limit.value_or(0));
  t->headers = request.headers;
  t->cookie_hosts = request.cookie_hosts;
  t->part_path = std::move(part_path);
  t->dest = request.dest;
  t->state_path = std::move(state_path);
  t->placing = request.keep_existing ? Placing::KeepExisting : Placing::Replace;
  if (request.keep_existing) t->server_name = given.dest;
  t->name_number = named->number;
  t->request_url = credentials_origin_url(request);
  t->cookie = request.cookies;
  t->uri_pool = std::move(*pool);
  t->client = std::move(client);
  t->segments.rows = std::move(plan->rows);
  t->segments.total_size = plan->total;
  t->segments.min_split = effective_min_split(request.min_split);
  t->downloaded = plan->single_stream ? 0 : committed_in(t->segments);
  // The speed counts what this run fetches: resumed bytes are no rate.
  t->speed_sample.bytes = t->downloaded;
  t->part_file = std::move(*part);
  t->resume_state = std::move(record);
  t->connections = plan->single_stream ? 1 : clamp_connections(request.connections);
  if (plan->single_stream) t->segments.stream.enter(OneStream::NoRanges);
  if (plan->single_stream) t->expected_size = probe.size;
  t->user_checksum = request.expected_checksum;
  t->content_coding = probe.content_coding;
  t->size_from_range = probe.size_from_range;
  t->limits = limits;

  // Without its state file a stopped transfer would start again from zero:
  // one that cannot be written is reported before anything is fetched.
  if (Status s = write_checkpoint_now(*t); !s) {
    discard_made_files(t->part_file, t->state_path, named->made_state);
    return s.error();
  }
  if (!plan->resumed) take_probe_byte(*t, probe);

  auto commands = std::make_shared<CommandChannel>(t->coordinator_wake);
  auto join = start_coordinator(t, commands);
  std::vector<ResumeNote> notes = key_notes(*t);
  if (plan->fetched_again) notes.push_back({ResumeNote::Kind::FetchedAgain, std::move(*plan->fetched_again)});
  return OpenedTransfer{std::move(t), std::move(commands), std::move(join), std::move(plan->not_continued),
                        std::move(notes)};
}

}  // namespace korvel
