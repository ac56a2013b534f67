// A disk that fills up in mid-transfer, as the part file's writes see it: the
// writes land until `room` bytes have gone in; the write that overflows puts
// in what still fits and fails with ENOSPC, and so does every write after it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "engine/part_file.h"

namespace korvel::test {

class FillingDisk final : public PartWrites {
 public:
  explicit FillingDisk(std::uint64_t room) : room_(room) {}

  Status write_at(int fd, const char* data, std::size_t n, std::uint64_t offset) override {
    const auto fits = static_cast<std::size_t>(std::min<std::uint64_t>(n, room_));
    room_ -= fits;
    if (fits > 0) {
      if (Status s = system_part_writes().write_at(fd, data, fits, offset); !s) return s;
    }
    if (fits < n) return os_error(ENOSPC);
    return {};
  }

 private:
  std::uint64_t room_;
};

}  // namespace korvel::test
