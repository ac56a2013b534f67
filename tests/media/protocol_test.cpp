#include "media/protocol.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kId = "0f0e0d0c-0b0a-4908-8706-050403020100";

std::string frame(const std::string& body, const std::string& protocol = "\"korvel-media/1\"") {
  return "{\"protocol\": " + protocol + ", \"request_id\": \"" + kId + "\", " + body + "}";
}

std::string error_of(std::string_view line) {
  auto r = parse_worker_frame(line, kId);
  return r.ok() ? "<ok>" : r.error().debug();
}

TEST(MediaRequestLine, CompactFixedOrderWithPlainEscapes) {
  MediaOptions opts{true, "bestaudio", std::nullopt};
  EXPECT_EQ(build_request_line(kId, MediaOp::download_managed, "caf\u00e9 \"x\"\t/",
                               "/tmp/out", opts),
            std::string("{\"protocol\":\"korvel-media/1\",\"request_id\":\"") + kId +
                "\",\"op\":\"download_managed\",\"target\":\"caf\u00e9 \\\"x\\\"\\t/\","
                "\"out_dir\":\"/tmp/out\",\"options\":{\"audio_only\":true,"
                "\"format\":\"bestaudio\",\"cookies_from_browser\":null}}\n");
  EXPECT_NE(build_request_line(kId, MediaOp::claims, "\x01", "d\xff", {}).find("\\u0001"),
            std::string::npos);
  EXPECT_NE(build_request_line(kId, MediaOp::claims, "x", "d\xff", {}).find("d\ufffd"),
            std::string::npos);
}

TEST(MediaProtocol, VersionCheck) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"korvel-media/1", ""},
      {"korvel-media/1.0", ""},
      {"korvel-media/1.x.y", ""},
      {"korvel-media/01", ""},
      {"korvel-media/+1", ""},
      {std::nullopt, "MissingDependency(\"protocol version missing\")"},
      {"korvel-media/", "MissingDependency(\"unparseable protocol version: \"korvel-media/\"\")"},
      {"korvel-media/-1", "MissingDependency(\"unparseable protocol version: \"korvel-media/-1\"\")"},
      {"korvel-media/1a", "MissingDependency(\"unparseable protocol version: \"korvel-media/1a\"\")"},
      {"KORVEL-MEDIA/1", "MissingDependency(\"unparseable protocol version: \"KORVEL-MEDIA/1\"\")"},
      {"korvel-media/99999999999",
       "MissingDependency(\"unparseable protocol version: \"korvel-media/99999999999\"\")"},
      {"korvel-media/2.0",
       "MissingDependency(\"unsupported protocol major version: 2 (expected 1)\")"},
  };
  for (const auto& [protocol, expected] : cases) {
    auto st = check_protocol_version(protocol);
    EXPECT_EQ(st.ok() ? "" : st.error().debug(), expected) << protocol.value_or("<absent>");
  }
}

TEST(MediaProtocol, FrameChecksInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\": 1} x", "Failure(\"malformed worker frame: trailing characters at line 1 column 10\")"},
      // Leftovers that the reader reads to the end of the line still start after the value.
      {"{\"a\": 1} t", "Failure(\"malformed worker frame: trailing characters at line 1 column 10\")"},
      {"{\"a\": 1}  \"b c", "Failure(\"malformed worker frame: trailing characters at line 1 column 11\")"},
      {"7x", "Failure(\"malformed worker frame: trailing characters at line 1 column 2\")"},
      // A frame cut off mid-object, mid-key, mid-literal: the input ends inside the value.
      {frame("\"frame\": \"progress\", \"downloaded_bytes\": 1, \"speed_bps\": 2").substr(0, 143),
       "Failure(\"malformed worker frame: unexpected end of input at line 1 column 144\")"},
      {"{\"frame", "Failure(\"malformed worker frame: unexpected end of input at line 1 column 8\")"},
      {"{\"a\": tru", "Failure(\"malformed worker frame: unexpected end of input at line 1 column 10\")"},
      {"", "Failure(\"malformed worker frame: unexpected end of input at line 1 column 1\")"},
      {"{\"a\": }", "Failure(\"malformed worker frame: unexpected '}'; expected '[', '{', or a literal at line 1 column 7\")"},
      // Arrays and objects nest 128 deep at most: the frame's own object and 127 arrays pass,
      // one array more is refused where it opens.
      {"{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}",
       "MissingDependency(\"protocol version missing\")"},
      {"{\"x\": " + std::string(128, '[') + std::string(128, ']') + "}",
       "Failure(\"malformed worker frame: recursion limit exceeded at line 1 column 134\")"},
      {"{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "Failure(\"malformed worker frame: recursion limit exceeded at line 1 column 134\")"},
      {"[1]", "Failure(\"worker frame must be a JSON object\")"},
      {"{\"protocol\": 1}", "MissingDependency(\"protocol version missing\")"},
      // A wrong protocol is reported before a wrong request id.
      {"{\"protocol\": \"korvel-media/2\", \"request_id\": \"other\"}",
       "MissingDependency(\"unsupported protocol major version: 2 (expected 1)\")"},
      {"{\"protocol\": \"korvel-media/1\"}", "Failure(\"worker frame missing request_id\")"},
      {"{\"protocol\": \"korvel-media/1\", \"request_id\": \"other\"}",
       std::string("Failure(\"request_id mismatch: expected ") + kId + ", got other\")"},
      {frame("\"frame\": \"Progress\""), "Failure(\"unexpected worker frame: Some(\"Progress\")\")"},
      {frame("\"x\": 1"), "Failure(\"unexpected worker frame: None\")"},
      {frame("\"frame\": \"error\""), "Failure(\"terminal error frame missing error object\")"},
      {frame("\"frame\": \"error\", \"error\": {}"),
       "Failure(\"terminal error frame missing error.kind\")"},
      {frame("\"frame\": \"error\", \"error\": {\"kind\": \"usage\", \"message\": \"m\"}"),
       "MissingDependency(\"versions missing from terminal frame\")"},
      {frame("\"frame\": \"result\", \"ok\": \"true\""),
       "Failure(\"terminal result frame has ok=false\")"},
      {frame("\"frame\": \"result\", \"ok\": true, \"versions\": {\"worker_version\": \"1\", "
             "\"yt_dlp_version\": null, \"mutagen_version\": 3, \"ffmpeg_version\": \"f\"}"),
       "MissingDependency(\"unparseable versions: mutagen_version must be a string\")"},
      {frame("\"frame\": \"result\", \"ok\": true, \"versions\": {}"),
       "MissingDependency(\"unparseable versions: worker_version must be a string\")"},
      {frame("\"frame\": \"progress\", \"downloaded_bytes\": 5.0, \"speed_bps\": 1"),
       "Failure(\"progress frame: downloaded_bytes must be an integer\")"},
      {frame("\"frame\": \"progress\", \"downloaded_bytes\": -1, \"speed_bps\": 1"),
       "Failure(\"progress frame: downloaded_bytes must be an integer\")"},
      {frame("\"frame\": \"progress\", \"downloaded_bytes\": 1, \"total_bytes\": 1e3, \"speed_bps\": 1"),
       "Failure(\"progress frame: total_bytes must be an integer\")"},
      {frame("\"frame\": \"progress\", \"downloaded_bytes\": 1"),
       "Failure(\"progress frame: speed_bps must be a number\")"},
      {frame("\"frame\": \"progress\", \"downloaded_bytes\": 1, \"speed_bps\": 1, \"eta_seconds\": \"1\""),
       "Failure(\"progress frame: eta_seconds must be a number\")"},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(error_of(line), expected) << line;
  }
}

TEST(MediaProtocol, TrailingWhiteSpaceAfterTheValueIsAccepted) {
  auto r = parse_worker_frame(
      frame("\"frame\": \"progress\", \"downloaded_bytes\": 1, \"speed_bps\": 2") + " \t ", kId);
  ASSERT_TRUE(r.ok()) << r.error().debug();
}

TEST(MediaProtocol, ProgressDecoding) {
  struct Case {
    std::string fields;
    std::uint64_t speed;
    std::optional<std::uint64_t> total;
    std::optional<double> eta;
  };
  const Case cases[] = {
      {"\"speed_bps\": 1234.9, \"total_bytes\": null", 1234, std::nullopt, std::nullopt},
      {"\"speed_bps\": -3, \"total_bytes\": 0", 0, 0, std::nullopt},
      {"\"speed_bps\": 1e30, \"eta_seconds\": 12.5", UINT64_MAX, std::nullopt, 12.5},
      {"\"speed_bps\": 7, \"total_bytes\": 18446744073709551615", 7, UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_worker_frame(
        frame("\"frame\": \"progress\", \"downloaded_bytes\": 50, " + c.fields), kId);
    ASSERT_TRUE(r.ok()) << c.fields << " " << r.error().debug();
    const auto& p = std::get<ProgressFrame>(*r).progress;
    EXPECT_EQ(p.downloaded_bytes, 50u);
    EXPECT_EQ(p.speed_bps, c.speed) << c.fields;
    EXPECT_EQ(p.total_bytes, c.total) << c.fields;
    EXPECT_EQ(p.eta_seconds, c.eta) << c.fields;
  }
}

TEST(MediaProtocol, ResultAndErrorFrames) {
  const std::string versions =
      "\"versions\": {\"worker_version\": \"w\", \"yt_dlp_version\": \"y\", "
      "\"mutagen_version\": \"m\", \"ffmpeg_version\": null, \"other\": 1}";
  auto result = parse_worker_frame(
      frame("\"frame\": \"result\", \"ok\": true, \"caps\": [\"a\", 1, \"b\"], " + versions), kId);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  const auto& r = std::get<ResultFrame>(*result);
  EXPECT_EQ(r.versions, (WorkerVersions{"w", "y", "m", ""}));
  EXPECT_EQ(r.caps, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.data, nlohmann::json::object());

  auto error = parse_worker_frame(
      frame("\"frame\": \"error\", \"error\": {\"kind\": \"  USAGE \", \"message\": 5}, " + versions),
      kId);
  ASSERT_TRUE(error.ok());
  const auto& e = std::get<ErrorFrame>(*error);
  EXPECT_EQ(e.kind.text, "usage");
  EXPECT_EQ(e.message, "");
}

TEST(MediaProtocol, TerminalData) {
  EXPECT_EQ(parse_terminal_data(nlohmann::json::array()).error().debug(),
            "Failure(\"terminal data must be a JSON object\")");
  auto empty = parse_terminal_data(nlohmann::json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->filename, "");
  EXPECT_TRUE(empty->http_headers.empty() && empty->paths.empty());
  EXPECT_FALSE(empty->audio_format_produced);

  auto d = parse_terminal_data(nlohmann::json::parse(
      R"({"filename": 42, "http_headers": {"X": 5, "Y": true, "Z": null, "W": [1]},
          "audio_format_produced": 3, "paths": ["a", 2, "b"]})"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->filename, "42");
  EXPECT_EQ(d->http_headers, (std::map<std::string, std::string>{
                                 {"W", "[1]"}, {"X", "5"}, {"Y", "true"}, {"Z", ""}}));
  EXPECT_FALSE(d->audio_format_produced);
  EXPECT_EQ(d->paths, (std::vector<std::string>{"a", "b"}));
}

TEST(MediaProtocol, CompactDurations) {
  EXPECT_EQ(compact_duration(seconds(300)), "300s");
  EXPECT_EQ(compact_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(compact_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(compact_duration(nanoseconds(3500)), "3.5\u00b5s");
  EXPECT_EQ(compact_duration(nanoseconds(7)), "7ns");
}

}  // namespace
}  // namespace korvel
