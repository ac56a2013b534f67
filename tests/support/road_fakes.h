// Fakes of the download road's outside effects (app/road_effects.h): an engine
// whose downloads end by URL substring, a media worker that answers one fixed
// outcome (or is missing), and a network with a fixed ISP name and a probe that
// always answers. Each records what it was asked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/road_effects.h"

namespace korvel::test {

// Probes fail for a URL containing "unreachable"; downloads report two progress
// snapshots and a recycle, then end by URL: "mismatch" is a checksum failure
// (exit 3), "code7" an odd exit code, anything else a success of 1000 bytes.
class FakeEngine final : public TransferEngine {
 public:
  Task<Result<ProbedDownload>> probe(const DownloadRequest& r, const EngineTiming&) override {
    requests.push_back(r);
    if (r.url.find("unreachable") != std::string::npos) co_return Outcome::failure("connection refused");
    ProbedDownload p{r, {}};
    p.probe.size = 4000;
    co_return p;
  }

  Task<Result<DownloadOutcome>> download(ProbedDownload p, const EngineTiming&, ProgressSink& sink) override {
    ++downloads;
    ProgressSnapshot first;
    first.downloaded_bytes = 1000;
    first.speed_bps = 500;
    first.connections = 2;
    sink.on_progress(first);  // no total: the expected size stands in
    ProgressSnapshot later = first;
    later.downloaded_bytes = 4000;
    sink.on_progress(later);
    WatchdogAction a;
    a.action = WatchdogActionType::resilience_recycle;
    a.reason = "periodic";
    sink.on_watchdog_action(a);
    co_return outcome_for(p.request);
  }

  static DownloadOutcome outcome_for(const DownloadRequest& r) {
    DownloadOutcome o;
    o.bytes = 1000;
    o.avg_speed_bps = 1234.5678;
    if (r.url.find("mismatch") != std::string::npos) {
      o.error = "checksum mismatch";
      o.exit_code = 3;
      return o;
    }
    if (r.url.find("code7") != std::string::npos) {
      o.error = "odd";
      o.exit_code = 7;
      return o;
    }
    o.ok = true;
    o.path = r.dest;
    return o;
  }

  std::vector<DownloadRequest> requests;
  int downloads = 0;
};

// Answers every job with `answer`; present unless `present` is cleared.
class FakeMediaWorker final : public MediaWorker {
 public:
  bool installed() override { return present; }
  Task<Result<MediaOpOutcome>> run(const MediaWorkerSettings&, MediaJob job, MediaProgressSink&) override {
    jobs.push_back(std::move(job));
    co_return answer;
  }

  bool present = true;
  Result<MediaOpOutcome> answer = MediaOpOutcome{};
  std::vector<MediaJob> jobs;
};

// The ISP is "ResolvedNet"; a probe answers 200 with 4000 ranged bytes of
// `content_type` at `final_url` (the target itself when unset).
class FakeNetwork final : public TargetNetwork {
 public:
  std::string resolve_isp(std::string_view configured) override {
    isp_calls.emplace_back(configured);
    return "ResolvedNet";
  }

  Task<std::optional<UrlProbe>> probe(std::string target, std::optional<std::string>,
                                      std::optional<std::string>) override {
    probed.push_back(target);
    UrlProbe p;
    p.ok = true;
    p.status = 200;
    p.final_url = final_url.value_or(target);
    p.content_type = content_type;
    p.content_length = 4000;
    p.accept_ranges = true;
    co_return p;
  }

  std::vector<std::string> isp_calls;
  std::vector<std::string> probed;
  std::optional<std::string> final_url;  // where the probe's redirect led
  std::string content_type = "application/octet-stream";
};

}  // namespace korvel::test
