// Download request defaults, header pairs, side-file names and outcomes.
#include "engine/request.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Checks the plain values around a download: request defaults and limits, side-file paths, the
// header map built from the caller's pairs, and the outcome record made at the end. The outcome
// tests feed a byte count, a duration and an optional hash to download_succeeded or
// download_failed, then check which fields are filled and which stay empty.
TEST(DownloadRequest, DefaultsAndClamps) {
  const DownloadRequest r = default_download_request();
  EXPECT_EQ(r.url, "http://127.0.0.1/");
  EXPECT_EQ(r.dest, "download");
  EXPECT_EQ(r.connections, 16u);
  EXPECT_EQ(r.min_split, 65536u);
  EXPECT_FALSE(r.resume || r.http3 || r.rate_limit || r.cookies || r.cancel_flag);
  EXPECT_EQ(clamp_connections(0), 1u);
  EXPECT_EQ(clamp_connections(40), 16u);
  EXPECT_EQ(clamp_connections(7), 7u);
  // Zero stands for the default split size, whereas 1 is kept as given, so this is no lower bound.
  EXPECT_EQ(effective_min_split(0), 65536u);
  EXPECT_EQ(effective_min_split(1), 1u);
}

// The suffix follows the existing extension, so file.iso and file.img in one directory get
// separate side files.
TEST(DownloadRequest, SideFilesAppendToTheWholeName) {
  EXPECT_EQ(part_file_path("dir/file.iso"), "dir/file.iso.krv.part");
  EXPECT_EQ(resume_state_path("dir/file.iso"), "dir/file.iso.krv.json");
  EXPECT_EQ(part_file_path("data"), "data.krv.part");
  EXPECT_EQ(resume_state_path("data"), "data.krv.json");
}

TEST(BuildHeaderMap, DropsCookiesAndInvalidPairs) {
  EXPECT_TRUE(build_header_map(std::nullopt).empty());
  // The name is matched regardless of letter case, and a map left with nothing is empty rather
  // than an error.
  EXPECT_TRUE(build_header_map(std::map<std::string, std::string>{{"CoOkIe", "a=b"}}).empty());
  const HeaderMap h = build_header_map(std::map<std::string, std::string>{
      {"X-Tab", "a\tb"},
      {"X-Line", "a\nb"},
      {"X-Del", "a\x7f"},
      {"X-High", "caf\xc3\xa9"},
      {"Bad Name", "v"},
      {"", "v"},
      {"Authorization", "Bearer t"}});
  EXPECT_EQ(h.first("x-tab"), "a\tb");
  EXPECT_FALSE(h.contains("x-line"));
  EXPECT_FALSE(h.contains("x-del"));
  EXPECT_EQ(h.first("x-high"), "caf\xc3\xa9");
  EXPECT_EQ(h.first("AUTHORIZATION"), "Bearer t");
  // Of the seven pairs, the tab, high-byte and authorization ones remain; a bad pair is dropped
  // without rejecting the others.
  EXPECT_EQ(h.size(), 3u);
  // std::map iterates in byte order: the empty name comes first and is dropped, which leaves
  // Authorization at the front.
  EXPECT_EQ(h.entries()[0].first, "authorization");  // names are lower-cased
}

TEST(HeaderMap, SetReplacesEveryValueOfTheName) {
  HeaderMap h;
  h.append("Range", "a");
  h.append("X", "1");
  h.append("range", "b");
  EXPECT_EQ(h.all("RANGE").size(), 2u);
  // Both earlier values go, whatever the case of their names, and one takes their place.
  h.set("Range", "c");
  EXPECT_EQ(h.all("range"), (std::vector<std::string_view>{"c"}));
  EXPECT_EQ(h.erase("x"), 1u);
  EXPECT_EQ(h.size(), 1u);
}

TEST(DownloadOutcome, Success) {
  const Hash sha{HashAlgo::Sha256, std::vector<std::uint8_t>(32, 0xab)};
  DownloadOutcome o = download_succeeded("f.iso", 1000, 2.0, sha);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.files, std::vector<std::filesystem::path>{"f.iso"});
  EXPECT_EQ(o.path, "f.iso");
  // 1000 bytes over 2.0 seconds.
  EXPECT_EQ(o.avg_speed_bps, 500.0);
  EXPECT_EQ(o.checksum_algo, "sha256");
  EXPECT_EQ(o.checksum, [] {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    return hex;
  }());
  EXPECT_EQ(o.verified, true);
  EXPECT_FALSE(o.error);

  DownloadOutcome empty = download_succeeded("e", 0, 0.0, std::nullopt);
  // A duration of zero gives a speed of 0 instead of a division by zero.
  EXPECT_EQ(empty.avg_speed_bps, 0.0);
  EXPECT_FALSE(empty.checksum_algo || empty.checksum || empty.verified);
}

TEST(DownloadOutcome, Failures) {
  const Hash sha{HashAlgo::Sha256, std::vector<std::uint8_t>(32, 1)};
  DownloadOutcome v = download_failed(Outcome::verification_failed("checksum mismatch"), 10, 1.0, sha);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.exit_code, 3);
  EXPECT_EQ(v.verified, false);
  EXPECT_EQ(v.checksum_algo, "sha256");
  EXPECT_EQ(v.checksum, to_hex(sha.value));
  // A failure reports no speed, although 10 bytes in 1 second were passed in.
  EXPECT_EQ(v.avg_speed_bps, 0.0);
  EXPECT_TRUE(v.files.empty());
  EXPECT_FALSE(v.path);

  DownloadOutcome c = download_failed(Outcome::interrupted("download cancelled"), 5, 1.0, sha);
  EXPECT_EQ(c.exit_code, 130);
  EXPECT_EQ(c.error, "interrupted: download cancelled");
  // The hash is passed here too, but an interrupted download makes no statement about its
  // checksum; only the bytes received are kept.
  EXPECT_FALSE(c.checksum_algo || c.checksum || c.verified);
  EXPECT_EQ(c.bytes, 5u);

  const Hash crc{HashAlgo::Crc32, {1, 2, 3, 4}};
  EXPECT_EQ(download_failed(Outcome::failure("x"), 0, 0, crc).exit_code, 1);
  EXPECT_EQ(download_failed(Outcome::verification_failed("x"), 0, 0, crc).checksum_algo, "crc32");
}

}  // namespace
}  // namespace korvel
