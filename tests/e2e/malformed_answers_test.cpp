// The korvel binary against a server whose answers libcurl cannot read: the
// probes get the file, a worker's first answer is a head that never ends, its
// next one a head of bare CRs and a folded line. The run ends with the file or
// an error, never by a signal (libcurl 7.88 read freed memory there when the
// second answer came on the handle of the first).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "download_harness.h"
#include "support/malformed_heads.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

using json = nlohmann::json;

TEST(MalformedAnswersE2E, HeadsLibcurlCannotReadEndInTheFileOrAnError) {
  for (const char* connections : {"1", "4"}) {
    SCOPED_TRACE(connections);
    // The header probe asks twice (HEAD, then a ranged GET), the engine's probe once.
    const int bad = std::string(connections) == "1" ? 1 : 4;
    TestServer server(json{{"routes", {{"/f.bin", malformed_head_sequence(3, bad)}}}});
    KorvelEnv env;
    const auto out = env.work() / "out";
    KorvelRun run = env.run({"--json", "--connections", connections, "--output", out.string(), server.url("/f.bin")});
    ASSERT_LT(run.status, 128) << run.out << run.err;
    const std::string file = TestServer::generated(0, kMalformedHeadFileSize);
    if (run.status == 0) {
      EXPECT_EQ(read_file(out / "f.bin"), file);
    } else {
      const auto records = run.records();
      ASSERT_FALSE(records.empty()) << run.err;
      EXPECT_EQ(records.back()["event"], "result") << run.out;
      EXPECT_EQ(records.back()["success"], false) << run.out;
      EXPECT_FALSE(records.back()["error"].get<std::string>().empty()) << run.out;
    }
    if (std::string(connections) == "1") {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
  }
}

}  // namespace
}  // namespace korvel::test
