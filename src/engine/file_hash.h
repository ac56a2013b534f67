// Digest of one file on disk, read from its start in pieces of 1 MiB through a
// single buffer, and the chunked file reader it shares with post-processing.
//
// Error conventions: the I/O error of opening or reading comes back as an Io
// Outcome carrying the operating system's error; nothing partial is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/outcome.h"
#include "engine/hash.h"

namespace korvel {

inline constexpr std::size_t kHashReadSize = 1048576;

// Reads the file from its start in reads of up to kHashReadSize bytes into one
// buffer and hands each piece to `chunk`. When `broken_pipe_ends` is set, a
// read failing with EPIPE ends the input as if the file had ended.
Status read_file_chunks(const std::filesystem::path& path,
                        const std::function<void(const std::uint8_t*, std::size_t)>& chunk,
                        bool broken_pipe_ends = false);

// The digest of the file with `algo` (4, 16, 20, 32 or 64 bytes).
Result<std::vector<std::uint8_t>> hash_file(const std::filesystem::path& path, HashAlgo algo);

// The digest of the file open at `fd`, read with pread(2) from its start to
// its end in the same pieces; the name is not looked up again (`path` only
// names the file in errors), and the descriptor's offset is left alone.
Result<std::vector<std::uint8_t>> hash_open_file(int fd, const std::filesystem::path& path, HashAlgo algo);

}  // namespace korvel
