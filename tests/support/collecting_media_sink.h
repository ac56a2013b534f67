// CollectingMediaSink: a media progress sink that keeps every line it is
// handed, in order.
#pragma once

#include <string>
#include <vector>

#include "media/exchange.h"

namespace korvel::test {

class CollectingMediaSink final : public MediaProgressSink {
 public:
  void emit_line(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

}  // namespace korvel::test
