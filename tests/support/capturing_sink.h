// CapturingSink: an output sink that keeps every line it is handed, in order,
// for tests to read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/output_sink.h"

namespace korvel::test {

class CapturingSink final : public OutputSink {
 public:
  void write_line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

}  // namespace korvel::test
