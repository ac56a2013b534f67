// One direct download through the transfer engine: the command line's download
// options become the engine's request (validated first, see
// transfer_request.h), the output directory is made, and the engine's probe and
// then its download are awaited with a TransferProgressSink. The engine's
// outcome comes back as the TargetResult the road completes and writes.
// Nothing is written here besides what the sink writes: its samples during the
// transfer and, after a successful one, the finished state (100 %, the size,
// the average rate), so that the last progress drawn is never a stale sample.
// Also the naming of a direct target's destination.
//
// Error conventions: a refused option is its Usage outcome (nothing started, no
// file touched); a failed probe or download step returns the engine's Outcome
// unchanged, and an exception escaping one becomes the Failure "transfer engine
// failed: {}". A transfer that ends without success but without an engine
// error is a TargetResult with success false, and so is a stop (Ctrl-C,
// SIGTERM, SIGHUP) during the probe or noted by its end: nothing is fetched.
// Exit codes other than 0, 2, 3, 4 and 130 become 1.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/road_effects.h"
#include "app/transfer_lines.h"
#include "app/transfer_request.h"
#include "net/routing.h"
#include "platform/output_sink.h"

namespace korvel {

// The file-name hint: the direct target's file name when it has one, else the
// file name of the target text's URL.
std::string direct_filename_hint(std::string_view target, const ClassifiedTarget& classified);
// The direct target's URL when not empty, else the target text.
std::string direct_download_url(std::string_view target, const ClassifiedTarget& classified);
// `output` (or ".") joined with the sanitised hint; a name the server chose
// also loses its leading dots (server_chosen_filename).
std::filesystem::path direct_destination(const std::optional<std::string>& output, std::string_view hint,
                                         bool name_from_server = false);
// Whether the classified target's file name came from the server.
bool name_from_server(const ClassifiedTarget& classified);
// Whether the destination's name is the hint changed, there or when the
// classifier made the hint: cut to fit the name limit, or kept out of
// korvel's own forms.
bool name_cut(std::string_view hint, const ClassifiedTarget& classified);

// A target stopped (Ctrl-C, SIGTERM, SIGHUP) before its transfer began: not a
// success, the interrupted error and its status, nothing fetched.
TargetResult stopped_target(std::filesystem::path dest);

struct EngineJob {
  std::string url;        // fetched
  std::string given_url;  // as typed: only its origin receives the credentials
  std::filesystem::path dest;
  bool keep_existing = false;  // the server chose dest's name: nothing there is replaced
  bool name_cut = false;       // dest's name is the hint changed: cut to fit, or out of korvel's forms
  DownloadOptions download;
  TransferOptions transfer;
  bool print = false;     // progress drawn as text
  bool json = false;      // progress as JSON lines
};

// The result's engine part: dest, first progress, file path, error, bytes,
// speed, exit code and success.
Task<Result<TargetResult>> run_engine_job(TransferEngine& engine, std::shared_ptr<OutputSink> output,
                                          EngineJob job);

}  // namespace korvel
