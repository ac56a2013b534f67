// The request a worker sends and the checks its answer's head passes before
// a byte of the body is taken: the version of the file (versions.h), the
// content coding, the Content-Range of a 206, a 200 that starts the transfer
// over or becomes its plain stream, and a replacement taking its row over.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/url_helpers.h"
#include "engine/checkpoint.h"
#include "engine/checksum.h"
#include "engine/content_range.h"
#include "engine/probe.h"
#include "engine/request.h"
#include "engine/request_headers.h"
#include "engine/versions.h"
#include "engine/worker.h"
#include "platform/clock.h"

namespace korvel {

std::optional<std::string> content_range_problem(const HttpHead& head,
                                                 std::uint64_t expected_start,
                                                 std::uint64_t last_allowed,
                                                 std::optional<std::uint64_t> total,
                                                 ContentRange* fitting) {
  if (const std::string* type = find_header(head.headers, "content-type")) {
    if (starts_with_ascii_ci(trim_ascii(*type), "multipart/byteranges")) return "multipart range answer";
  }
  const std::string* value = find_header(head.headers, "content-range");
  if (value == nullptr) return "206 answer without Content-Range";
  const auto r = parse_content_range(*value);
  const bool fits = r && r->first == expected_start && r->last <= last_allowed &&
                    (!r->length || !total || *r->length == *total);
  if (!fits) return fmt::format("unexpected Content-Range \"{}\"", trim_ascii(*value));
  if (fitting != nullptr) *fitting = *r;
  return std::nullopt;
}

namespace worker {

namespace {

// The length of the file an answer's head states: a 200's Content-Length,
// the total of a 416's Content-Range. (A 206 of another total is a failed
// request, content_range_problem.)
std::optional<std::uint64_t> stated_length(const HttpHead& head) {
  const bool whole = head.status == 200;
  const std::string* text = find_header(head.headers, whole ? "content-length" : "content-range");
  if (text == nullptr || (!whole && head.status != 416)) return std::nullopt;
  return whole ? parse_content_length(*text) : parse_unsatisfied_range(*text);
}

// The same, with the total of a 206's Content-Range.
std::optional<std::uint64_t> stated_file_length(const HttpHead& head) {
  if (head.status != 206) return stated_length(head);
  const std::string* text = find_header(head.headers, "content-range");
  const auto range = text ? parse_content_range(*text) : std::nullopt;
  return range ? range->length : std::nullopt;
}

}  // namespace

std::optional<std::string> header_text(const HttpHead& head, std::string_view name) {
  const std::string* v = find_header(head.headers, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The headers of the request to x_.uri; nullopt when the cookie text cannot
// be sent.
std::optional<HeaderMap> Worker::request_headers() {
  DownloadHeaders base =
      download_headers(tr_.headers, tr_.request_url, x_.uri, tr_.cookie, tr_.cookie_hosts);
  if (base.cookie_unsendable) return std::nullopt;
  HeaderMap headers = std::move(base.headers);
  if (!single_stream_ && !whole_file_wanted_) {
    headers.set("range", fmt::format("bytes={}-{}", position_, x_.range_end));
  }
  // Validators name a version only on the host that gave them.
  if (resumed_bytes_ != 0 && !single_stream_ && !whole_file_wanted_ && tr_.resume_state &&
      url_host(x_.uri) == url_host(tr_.resume_state->final_url)) {
    const Validators& v = tr_.resume_state->validators;
    if (v.etag && v.etag_host == url_host(tr_.resume_state->final_url)) {
      headers.set("if-range", *v.etag);
    } else if (v.last_modified) {
      headers.set("if-range", *v.last_modified);
    }
    x_.if_range = headers.contains("if-range");
  }
  return headers;
}

// Every 200 and 206 head is checked against the transfer's version before a
// byte of its body is taken: a server may replace the file at any moment, and
// an answer to a request sent after that is of the new version while others
// under way still carry the old one.
HeadAction Worker::on_head(const HttpHead& head) {
  x_.head_came = true;
  note_connection_kept(tr_, x_.uri, head);
  const std::chrono::nanoseconds waited = real_clock()->steady_now() - x_.started;
  tr_.pacing.head_came(waited);
  if (tr_.uri_pool->size() > 1) tr_.uri_pool->note_head(x_.uri, waited);
  if (x_.generation != tr_.segments.generation) {
    // Sent before the transfer started over for a new version of the file:
    // the answer is of no use, whatever it says.
    return stop_answer(RequestEnd::of(RequestEndKind::RowLost));
  }
  const bool judged = head.status == 200 || head.status == 206 || head.status == 416;
  const HeadVersion version = judged ? head_version(head) : HeadVersion::Same;
  if (judged && x_.uri != tr_.uri_pool->uris().front()) {
    if (auto rejected = reject_mirror(head, version)) return stop_answer(std::move(*rejected));
  }
  if (head.status == 200 && version == HeadVersion::Same && ranges_ignored_here()) {
    return stop_answer(RequestEnd::of(RequestEndKind::UriRejected));
  }
  if (replaces_ && head.status != 206) return HeadAction::Stop;  // a replacement takes a range or nothing
  if (version == HeadVersion::WrongLength && head.status == 200) return stop_answer(wrong_length(head));
  if (auto problem = judged ? coding_problem(head) : std::nullopt) {
    return stop_answer(RequestEnd::failed(RequestEndKind::RequestFailed, Outcome::failure(*problem)));
  }
  const bool other = version == HeadVersion::Other;
  if (other && floor_cause_) {
    return stop_answer(RequestEnd::failed(RequestEndKind::Fatal, Outcome::failure(*floor_cause_)));
  }
  if (other && tr_.segments.generation != 0) {
    return stop_answer(RequestEnd::failed(RequestEndKind::Fatal,
                                          Outcome::failure(std::string(kFileChangedAgainText))));
  }
  if (head.status == 416) {
    // A range past the end of a file that shrank: the new version is asked
    // for whole, as after a 206 of another version.
    if (!other || tr_.segments.stream.from_start()) return HeadAction::Stop;
    whole_file_wanted_ = true;
    return stop_answer(RequestEnd::of(RequestEndKind::Cut));
  }
  std::optional<HeadAction> decided;
  if (head.status == 206) {
    decided = check_range_head(head, other);
  } else if (head.status == 200) {
    decided = check_whole_head(head, other);
  } else {
    return HeadAction::Stop;  // judged by its status once the exchange is over
  }
  return decided ? *decided : take_head();
}

// A 200 of the transfer's version to a ranged request while another URL may
// serve ranges: this URL serves the whole file only
// (UriPool::note_whole_answer_to_range), and the row is asked for elsewhere
// at once, lowering no connection cap. The answer becomes the plain stream
// only where that ends sooner than the ranged URLs would bring what is
// missing, reading again the bytes the transfer holds. A 200 of the first
// URL to If-Range names a new version (start_over) instead.
bool Worker::ranges_ignored_here() {
  if (single_stream_ || whole_file_wanted_) return false;
  UriPool& pool = *tr_.uri_pool;
  if (x_.if_range && x_.uri == pool.uris().front()) return false;
  if (leads_the_file()) return false;
  if (pool.size() > 1 && plain_stream_ends_sooner() && go_plain()) return false;
  return pool.note_whole_answer_to_range(x_.uri);
}

// A 200 of the typed URL to a request from the file's first byte while
// another URL may serve ranges: the answer streams this row, from byte 0 to
// where the next row begins, and the URL serves the whole file only.
bool Worker::leads_the_file() {
  UriPool& pool = *tr_.uri_pool;
  if (position_ != 0 || pool.size() < 2 || x_.uri != pool.uris().front()) return false;
  if (!pool.note_whole_answer_to_range(x_.uri)) return false;
  x_.leading = true;
  return true;
}

// Whether one plain stream from this request's URL, reading the file from
// its first byte at the URL's measured speed, ends sooner than the ranged
// URLs bring the bytes still missing at theirs.
bool Worker::plain_stream_ends_sooner() {
  const SteadyTime now = real_clock()->steady_now();
  const std::optional<double> own = tr_.uri_pool->speed(x_.uri, now);
  const double ranged = tr_.uri_pool->ranged_speed_besides(x_.uri, now);
  if (!own || !(*own > 0.0) || !(ranged > 0.0)) return false;
  const auto total = static_cast<double>(tr_.segments.total_size);
  const auto missing = static_cast<double>(tr_.segments.total_size - committed_in(tr_.segments));
  return total / *own < missing / ranged;
}

// A 206 (`other`: of another version than the rows hold): what ends it before
// its body, or nullopt when its Content-Range fits the request.
std::optional<HeadAction> Worker::check_range_head(const HttpHead& head, bool other) {
  if (whole_file_wanted_) {
    return stop_answer(RequestEnd::failed(
        RequestEndKind::RequestFailed, Outcome::failure("206 answer to a request without Range")));
  }
  if (other && !tr_.segments.stream.from_start()) {
    // Its bytes belong to another version than the rows hold: none is
    // taken. The whole file is asked for next, to start over with it.
    whole_file_wanted_ = true;
    return stop_answer(RequestEnd::of(RequestEndKind::Cut));
  }
  const std::optional<std::uint64_t> total = known_size();
  if (const auto stated = stated_file_length(head); stated && total && *stated != *total) other_total_ = stated;
  const std::uint64_t last_allowed =
      single_stream_ ? (total ? *total - 1 : kUnknownTotal) : x_.range_end;
  ContentRange range;
  if (auto problem =
          content_range_problem(head, single_stream_ ? 0 : position_, last_allowed, total, &range)) {
    return stop_answer(RequestEnd::failed(RequestEndKind::RequestFailed, Outcome::failure(*problem)));
  }
  x_.answer_last = range.last;
  if (tr_.uri_pool->size() > 1) tr_.uri_pool->served_range(x_.uri);
  return std::nullopt;
}

// A 200 (`other`: of another version than the rows hold): the start of the
// new version, the plain stream the rest of the file comes in, or what ends
// it before its body; nullopt when it is taken as it is.
std::optional<HeadAction> Worker::check_whole_head(const HttpHead& head, bool other) {
  if (other || whole_file_wanted_ || (!single_stream_ && x_.if_range)) return start_over(head);
  if (single_stream_) return std::nullopt;
  if (find_held_row(tr_.segments, id_) == nullptr) {
    // The row went meanwhile (another worker became the single stream).
    return stop_answer(RequestEnd::of(RequestEndKind::RowLost));
  }
  if (x_.leading) return std::nullopt;
  // Ranges ignored while no other connection gets them: this answer is
  // the plain stream the rest of the file comes in.
  const bool first = position_ == 0 && fall_back_to_single_stream(tr_.segments, id_);
  if (first) {
    single_stream_ = true;
  } else if (others_delivering(tr_, id_, real_clock()->steady_now()) || !go_plain()) {
    return stop_answer(RequestEnd::of(RequestEndKind::RangesIgnored));
  }
  return std::nullopt;
}

// A head that passed its checks: its body is taken from the worker's position.
HeadAction Worker::take_head() {
  if (replaces_ && !take_over_row()) return stop_answer(RequestEnd::of(RequestEndKind::RowLost));
  x_.accepted = true;
  if (single_stream_) x_.skip = position_;
  x_.last_frame = real_clock()->steady_now();
  worker_activity(tr_, id_).head(x_.last_frame);
  return HeadAction::Continue;
}

HeadAction Worker::stop_answer(RequestEnd end) {
  x_.end = std::move(end);
  return HeadAction::Stop;
}

// A replacement's head came: the row passes to it at what the replaced
// connection committed meanwhile, and the answer's bytes before that are skipped.
bool Worker::take_over_row() {
  const std::optional<std::uint64_t> at =
      hand_over_row(tr_, *std::exchange(replaces_, std::nullopt), id_, position_);
  if (!at) return false;
  x_.skip = *at - position_;
  position_ = *at;
  return true;
}

// A 200 of another version than the rows hold (it answered If-Range, the
// whole file asked for after a 206 of another version, or it carries other
// validators or another length): the bytes the transfer has are dropped, and
// this answer becomes the one stream of the new version, whole from byte 0
// on. A transfer starts over once; a 200 without a length cannot size the
// new file.
HeadAction Worker::start_over(const HttpHead& head) {
  const std::string* length = find_header(head.headers, "content-length");
  const std::optional<std::uint64_t> size = length ? parse_content_length(*length) : std::nullopt;
  std::optional<std::string_view> refusal;
  if (tr_.segments.generation != 0) {
    refusal = kFileChangedAgainText;
  } else if (!size && !tr_.segments.stream.from_start()) {
    refusal = kNewVersionWithoutLengthText;
  }
  if (refusal) {
    return stop_answer(RequestEnd::failed(RequestEndKind::Fatal, Outcome::failure(std::string(*refusal))));
  }
  const SteadyTime now = real_clock()->steady_now();
  NewVersion version{size, head_validators(head), head.url,
                     expected_digest_from_headers(HeaderMap(head.headers)),
                     Validators{header_text(head, "etag"), {}, header_text(head, "last-modified")}};
  if (Status s = start_over_as_one_stream(tr_, id_, std::move(version), now); !s) {
    return stop_answer(RequestEnd::failed(RequestEndKind::WriteFailed, std::move(s.error())));
  }
  checkpoint_state_now(t_, now);
  x_.generation = tr_.segments.generation;
  position_ = 0;
  resumed_bytes_ = 0;
  single_stream_ = true;
  whole_file_wanted_ = false;
  request_failures_ = 0;
  x_.accepted = true;
  x_.skip = 0;
  x_.last_frame = now;
  worker_activity(tr_, id_).head(now);
  return HeadAction::Continue;
}

// Whether an answer is of another version of the file than the transfer's:
// its ETag or Last-Modified say so (another_version, against the validators
// and, where none is held, the texts of the transfer's version), or it states
// another length of the file. ETags and dates are compared only on answers
// from the server that gave the transfer's (its scheme, host and port): a
// mirror's are its own, also on another port of the same host. Another
// length under the version's own ETag is no new version but the server
// contradicting itself.
HeadVersion Worker::head_version(const HttpHead& head) const {
  bool same_tag = false;
  if (tr_.resume_state && same_origin(head.url, tr_.resume_state->final_url)) {
    const ResumeState& r = *tr_.resume_state;
    const std::optional<std::string> etag = header_text(head, "etag");
    if (another_version(r.validators, r.version_texts, etag, header_text(head, "last-modified"))) {
      return HeadVersion::Other;
    }
    same_tag = names_held_tag(r.validators, r.version_texts, etag);
  }
  const std::optional<std::uint64_t> known = known_size();
  const std::optional<std::uint64_t> length = stated_length(head);
  if (!known || !length || *length == *known) return HeadVersion::Same;
  return same_tag ? HeadVersion::WrongLength : HeadVersion::Other;
}

// A mirror serves the file the first URL's answer defined, or it is dropped
// for good: an answer that states another length of the file, or (on the
// first URL's server, where ETags and dates keep their meaning) names another
// version, the reason then naming the validators that differ. None of its
// bytes is taken; the row is asked for elsewhere.
std::optional<RequestEnd> Worker::reject_mirror(const HttpHead& head, HeadVersion version) {
  const std::optional<std::uint64_t> known = known_size();
  const std::optional<std::uint64_t> length = stated_file_length(head);
  std::string_view reason;
  if (known && length && *length != *known) {
    reason = kMirrorLengthText;
  } else if (version != HeadVersion::Same) {
    reason = kMirrorVersionText;
  } else {
    return std::nullopt;
  }
  std::string text(reason);
  if (reason == kMirrorVersionText) {
    if (const std::string differs = version_difference(head); !differs.empty()) text += " (" + differs + ")";
  }
  tr_.uri_pool->reject(x_.uri, std::move(text), known.value_or(0), length.value_or(known.value_or(0)));
  return RequestEnd::of(RequestEndKind::UriRejected);
}

// The validator of an answer that names another version than the
// transfer's: `ETag "b", not "a"`, or the Last-Modified dates so; empty when
// neither is there to name.
std::string Worker::version_difference(const HttpHead& head) const {
  if (!tr_.resume_state) return {};
  const ResumeState& r = *tr_.resume_state;
  const std::optional<std::string> held_tag = r.version_texts.etag ? r.version_texts.etag : r.validators.etag;
  const std::optional<std::string> etag = header_text(head, "etag");
  if (etag && held_tag && !same_etag(etag, held_tag)) return fmt::format("ETag {}, not {}", *etag, *held_tag);
  const std::optional<std::string> held_date =
      r.version_texts.last_modified ? r.version_texts.last_modified : r.validators.last_modified;
  const std::optional<std::string> date = header_text(head, "last-modified");
  if (date && held_date) return fmt::format("Last-Modified {}, not {}", *date, *held_date);
  return {};
}

// A 200 of another length under the version's own ETag: the transfer fails
// as a file of the wrong size, none of the answer's bytes taken.
RequestEnd Worker::wrong_length(const HttpHead& head) const {
  const std::string text =
      fmt::format("size mismatch: {} of {} bytes", stated_length(head).value_or(0), known_size().value_or(0));
  return RequestEnd::failed(RequestEndKind::Fatal, Outcome::verification_failed(text));
}

std::optional<std::uint64_t> Worker::known_size() const {
  return tr_.segments.stream.from_start() ? tr_.expected_size : std::optional(tr_.segments.total_size);
}

// An answer in another content coding than the transfer's (the probe's) is
// another representation of the file: none of its bytes is taken.
std::optional<std::string> Worker::coding_problem(const HttpHead& head) const {
  const std::string coding = content_coding_of(head);
  if (coding == tr_.content_coding) return std::nullopt;
  return fmt::format("answer in another content coding ({})", coding);
}

}  // namespace worker
}  // namespace korvel
