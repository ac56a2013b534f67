// The engine's probe: before a download, one GET per URI (the request URL, then
// each mirror in turn) whose response head tells the size, range support,
// content type, validators, advertised digest and a file name. The GET asks
// for the first byte: a server that serves ranges answers with that one byte
// (read, so the connection serves the transfer next) and the total in its
// Content-Range; any other answer but a 200 is asked again with a plain GET,
// whose body is never read. The typed URL answering busy (429, 503) with a
// Retry-After within the busy limit (kBusyWaitLimit in all, kBusyRetries
// times) is asked again when it says, before any mirror: it exists and will
// answer. Also the file-name rules the probe uses.
//
// Error conventions: probe_target fails with a Failure whose text is that of the
// last URI's failure: libcurl's text, "timed out", "unexpected HTTP status
// {code}" or, for an answer whose Content-Length headers state different
// lengths (no client can tell where its body ends), kConflictingLengthsText,
// or, for a URI whose ranged answer states another total than the length its
// plain answer states, kContradictingLengthsText.
// Other headers that are missing, not visible ASCII or unparsable never fail
// the probe. The file-name functions never fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "engine/engine_client.h"
#include "engine/hash.h"
#include "engine/request.h"
#include "engine/resume_state.h"
#include "platform/curl_multi.h"
#include "platform/runtime.h"

namespace korvel {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{15};
inline constexpr std::chrono::milliseconds kDefaultProgressInterval{100};
inline constexpr std::chrono::seconds kProbeHeadTimeout{15};
// The probe's own range: the first byte of the resource.
inline constexpr std::string_view kProbeRange = "bytes=0-0";
inline constexpr std::string_view kConflictingLengthsText = "answer states two different Content-Length values";
// Filled with the ranged answer's total, then the plain answer's length.
inline constexpr std::string_view kContradictingLengthsText =
    "answers state two lengths of the file: {} and {} bytes";
// The one content coding the engine asks for: the file's own bytes.
inline constexpr std::string_view kIdentityCoding = "identity";

// Timing of a probe and a download; zero durations take the defaults.
struct EngineTiming {
  std::chrono::nanoseconds connect_timeout{0};    // 0: 15 s
  std::chrono::nanoseconds progress_interval{0};  // 0: 100 ms (not read by the probe)
  std::chrono::nanoseconds head_timeout{0};       // probe deadline per URI; 0: 15 s

  std::chrono::nanoseconds effective_connect_timeout() const;
  std::chrono::nanoseconds effective_progress_interval() const;
  std::chrono::nanoseconds effective_head_timeout() const;
};

// A URI that failed the probe in a way that may pass (no answer, no head in
// time, a server error or a busy answer): the transfer rests it a while
// instead of giving it up.
struct PassingFailure {
  std::string uri;
  bool answered = false;                   // a head came
  std::optional<std::string> retry_after;  // a busy answer's (429, 503)
};

struct ProbeResult {
  std::optional<std::uint64_t> size;     // "content-length"
  std::string final_url;                 // the answering URL after redirects
  std::string suggested_name;            // filename_from_disposition
  std::vector<std::string> failed_uris;  // tried and failed before the answer
  std::vector<PassingFailure> passing_failures;  // of those, the ones that may pass
  std::optional<std::string> content_type;
  Validators validators;
  Validators texts;              // its ETag and Last-Modified texts as sent
  std::optional<Hash> checksum;  // the request's expected checksum, else the advertised one
  std::string content_coding;    // content_coding_of its head
  bool accept_ranges = false;    // "accept-ranges" is "bytes"
  bool single_stream = true;     // no size, or no ranges
  bool size_from_range = false;  // `size` is the total of a ranged answer's Content-Range
  // The file's first byte, when the answer was the one-byte range "bytes=0-0":
  // set-up writes it in place so that the transfer never asks for it again.
  std::optional<char> first_byte;
};

struct ProbedDownload {
  DownloadRequest request;  // a copy of the caller's request
  ProbeResult probe;
};

// The validators an answer's head carries (ETag, Last-Modified with Date, the
// answering host), read as the probe reads them.
Validators head_validators(const HttpHead& head);

// An answer's content coding: its Content-Encoding in lower case without
// blanks, "" for none or identity. Answers of different codings are
// different representations of the file.
std::string content_coding_of(const HttpHead& head);

// The engine client for the request's network settings and the connect
// time-out of `timing`, from `clients`.
Result<EngineClientPtr> client_for(const DownloadRequest& request, const EngineTiming& timing,
                                   EngineClientCache& clients);

// Probes the request's URL, then its mirrors, until one answers 2xx within the
// head deadline; runs on the caller's executor and reads response heads only.
// The client comes from `clients` (which must outlive the await) when given,
// else is built for this probe.
Task<Result<ProbedDownload>> probe_target(const DownloadRequest& request, const EngineTiming& timing,
                                          EngineClientCache* clients = nullptr);

}  // namespace korvel
