// Shared pieces of the package tests: fake uv, python3 and brew programs (the
// logging script fake_tool.sh under each name, on a PATH of their own), a
// PackageContext whose registries and artifacts are served by the loopback
// test server, and a way to drive a command's task to its end.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/outcome.h"
#include "net/client.h"
#include "package/package_context.h"
#include "platform/drive_step.h"
#include "platform/runtime.h"
#include "engine/file_hash.h"
#include "engine/hash.h"
#include "support/digest_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace korvel::test {

// One logged call of a fake program.
struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  std::string env;  // the ENV line without its tag
};

class FakeTools {
 public:
  // Installs the fake under each name in bin/ and makes bin/ the whole PATH.
  explicit FakeTools(const std::vector<std::string>& names) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(answers());
    for (const std::string& name : names) add(bin() / name);
    write_file(log_path(), "");
    path_ = std::make_unique<ScopedEnv>("PATH", bin().string());
    log_ = std::make_unique<ScopedEnv>("FAKE_TOOL_LOG", log_path().string());
    answers_ = std::make_unique<ScopedEnv>("FAKE_TOOL_ANSWERS", answers().string());
  }

  // The fake under another path (a virtual environment's interpreter).
  void add(const std::filesystem::path& where) const {
    std::filesystem::create_directories(where.parent_path());
    std::filesystem::copy_file(std::string(KORVEL_TEST_SOURCE_DIR) + "/package/fake_tool.sh", where,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(where, std::filesystem::perms::owner_all);
  }
  // The shell text the fake named `name` runs after logging ("$@" are its arguments).
  void answer(const std::string& name, const std::string& script) const {
    write_file(answers() / (name + ".sh"), script);
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::string log_text() const { return read_file(log_path()); }

  std::vector<ToolCall> calls() const {
    std::vector<ToolCall> out;
    const std::string text = log_text();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line.starts_with("CALL ")) out.push_back(ToolCall{line.substr(5), {}, {}});
      else if (line.starts_with("ARG ") && !out.empty()) out.back().args.push_back(line.substr(4));
      else if (line.starts_with("ENV ") && !out.empty()) out.back().env = line.substr(4);
    }
    return out;
  }

 private:
  std::filesystem::path answers() const { return dir_ / "answers"; }
  std::filesystem::path log_path() const { return dir_ / "calls.log"; }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_, log_, answers_;
};

// The SHA-256 of the bytes in lower-case hex (hashed in-process: the tests
// may have replaced PATH).
inline std::string sha256_text(const std::string& bytes) {
  TempDir dir;
  write_file(dir / "blob", bytes);
  Result<std::vector<std::uint8_t>> digest = hash_file(dir / "blob", HashAlgo::Sha256);
  return digest ? to_hex(*digest) : std::string("cannot hash");
}

template <class T>
Result<T> drive_package_task(Task<Result<T>> task) {
  Runtime runtime;
  return drive_step(runtime, std::move(task), "package test");
}

// A context over real programs (found along PATH), the real site fetcher and
// the engine, with every registry at the server's origin and no progress sink.
inline PackageContext loopback_package_context(const std::string& origin,
                                               std::shared_ptr<const ProgressSinkMaker> sinks = nullptr) {
  PackageContext ctx;
  ctx.runner = std::make_shared<SystemProcessRunner>();
  ctx.fetcher = make_site_fetcher(build_http_clients(standard_http_settings(std::nullopt, std::nullopt)).value());
  ctx.downloader = std::make_shared<const PackageDownloader>(
      PackageDownloaderParts{std::nullopt, std::nullopt, std::move(sinks), nullptr});
  ctx.connections = 4;
  ctx.bases = PackageServiceBases{origin, origin, origin, origin};
  return ctx;
}

// The arguments of the calls to one program, in order.
inline std::vector<std::vector<std::string>> args_of(const std::vector<ToolCall>& calls, const std::string& program) {
  std::vector<std::vector<std::string>> out;
  for (const ToolCall& c : calls) {
    if (c.program == program) out.push_back(c.args);
  }
  return out;
}

}  // namespace korvel::test
