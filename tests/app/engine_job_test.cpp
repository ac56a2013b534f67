// The engine job against an engine that writes a server's name numbered free
// ("x (1).iso", as set-up picks it when x.iso is taken): the progress drawn
// and the result's destination name the file written, whether the transfer
// succeeds or fails.
#include "app/engine_job.h"

#include <gtest/gtest.h>

#include "platform/runtime.h"
#include "support/capturing_sink.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Reports one snapshot naming `written`, then ends as `ok` says.
class NumberingEngine final : public TransferEngine {
 public:
  NumberingEngine(fs::path written, bool ok) : written_(std::move(written)), ok_(ok) {}

  Task<Result<ProbedDownload>> probe(const DownloadRequest& r, const EngineTiming&) override {
    ProbedDownload p{r, {}};
    p.probe.size = 100;
    co_return p;
  }

  Task<Result<DownloadOutcome>> download(ProbedDownload, const EngineTiming&, ProgressSink& sink) override {
    ProgressSnapshot s;
    s.dest = written_;
    s.downloaded_bytes = 40;
    sink.on_progress(s);
    DownloadOutcome o;
    o.bytes = 40;
    if (ok_) {
      o.ok = true;
      o.path = written_;
    } else {
      o.error = "transfer stalled";
      o.exit_code = 1;
    }
    co_return o;
  }

 private:
  fs::path written_;
  bool ok_;
};

TEST(EngineJob, ANumberedServerNameIsTheNameShownAndResulted) {
  test::TempDir dir;
  const fs::path asked = dir / "x.iso";
  const fs::path written = dir / "x (1).iso";
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "succeeded" : "failed");
    NumberingEngine engine(written, ok);
    auto output = std::make_shared<test::CapturingSink>();
    EngineJob job;
    job.url = job.given_url = "http://127.0.0.1:9/named";
    job.dest = asked;
    job.keep_existing = true;
    job.print = true;
    Runtime rt;
    Result<TargetResult> result = rt.block_on(run_engine_job(engine, output, std::move(job)));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->dest, written);
    EXPECT_EQ(result->success, ok);
    ASSERT_FALSE(output->lines.empty());
    for (const std::string& line : output->lines) {
      EXPECT_TRUE(line.starts_with("  x (1).iso [")) << line;
    }
  }
}

}  // namespace
}  // namespace korvel
