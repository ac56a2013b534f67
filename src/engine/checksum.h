// Expected checksums: the text a user or resolver gives ("sha256:<hex>",
// "sha256=<hex>", bare hex, or a checksum-listing line) and the digests a
// server advertises in its response headers.
//
// Error conventions: neither operation fails; an unusable text gives nullopt,
// an unusable header entry is skipped.
#pragma once

#include <optional>
#include <string_view>

#include "engine/hash.h"
#include "engine/header_map.h"

namespace korvel {

// Parses an expected-checksum text. Only the first run of non-blank characters
// after the algorithm word is the digest; the rest is ignored.
std::optional<Hash> parse_checksum_spec(std::string_view text);

// The strongest digest advertised by "repr-digest", "digest", "content-md5"
// and "x-goog-hash" (MD5 < SHA-1 < SHA-256 < SHA-512; the later of two equals
// wins). Digest texts must be canonical standard Base64.
std::optional<Hash> expected_digest_from_headers(HeaderView headers);

}  // namespace korvel
