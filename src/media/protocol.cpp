#include "media/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <sstream>

#include "core/config_json_text.h"
#include "core/outside_json.h"
#include "core/quoted_form.h"
#include "core/text.h"

namespace korvel {

namespace {

using json = nlohmann::json;

constexpr std::string_view kOpNames[] = {"resolve", "download_managed", "finalize", "claims"};

void append_json_string(std::string& out, std::string_view s) { out += plain_json_quote(s); }

void append_opt_json_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, utf8_lossy(*s));
  } else {
    out += "null";
  }
}

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Outcome failure(std::string msg) { return Outcome::failure(std::move(msg)); }
Outcome missing(std::string msg) { return Outcome::missing_dependency(std::move(msg)); }

// A non-negative integer literal within 64 bits: nlohmann reads exactly those as unsigned.
std::optional<std::uint64_t> as_u64_literal(const json* v) {
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Text of a JSON value as the data decoders want it: strings unchanged, null
// empty, everything else in compact JSON form.
std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "{what} at line {} column {}" for a parse error at byte offset `byte` (1-based
// position of the offending character, as the reader reports it).
std::string describe_parse_error(std::string_view line, std::size_t byte, std::string what) {
  std::size_t ln = 1, col = 0;
  for (std::size_t i = 0; i < byte && i < line.size(); ++i) {
    if (line[i] == '\n') {
      ++ln;
      col = 0;
    } else {
      ++col;
    }
  }
  if (byte > line.size()) col += byte - line.size();
  return fmt::format("{} at line {} column {}", what, ln, col);
}

// The reader's own words after "... - " in its message, e.g. "unexpected '}'".
std::string parse_error_words(const std::string& msg) {
  if (auto dash = msg.rfind(" - "); dash != std::string::npos) return msg.substr(dash + 3);
  return "syntax error";
}

// Where the first complete JSON value of `line` ends, or nothing when the line
// does not start with one. The reader's own one-value mode reads no further
// than the value, except the one character a number needs to know it ended.
// Only lines that passed the nesting bound of parse_line come here.
std::optional<std::size_t> end_of_first_value(std::string_view line) {
  std::istringstream in{std::string(line)};
  json value;
  try {
    in >> value;
  } catch (const json::parse_error&) {
    return std::nullopt;
  }
  const auto read = in.tellg();
  if (read < 0) return line.size();
  auto end = static_cast<std::size_t>(read);
  if (value.is_number() && end > 0) --end;
  return end;
}

// The reader gives a cut-off frame and leftover bytes the same error id, so the
// position decides: bytes after a complete value are trailing characters (shown
// where they start), an error past the last byte is a frame cut off mid-value.
std::string describe_malformed(std::string_view line, const json::parse_error& e) {
  if (auto end = end_of_first_value(line)) {
    const auto start = line.find_first_not_of(" \t\n\r", *end);
    return describe_parse_error(line, std::min(start, line.size()) + 1, "trailing characters");
  }
  if (e.byte > line.size()) return describe_parse_error(line, e.byte, "unexpected end of input");
  return describe_parse_error(line, e.byte, parse_error_words(e.what()));
}

Result<json> parse_line(std::string_view line) {
  try {
    return parse_outside_json(line);
  } catch (const JsonTooDeep& e) {
    return failure("malformed worker frame: " + describe_parse_error(line, e.byte(), e.what()));
  } catch (const json::parse_error& e) {
    return failure("malformed worker frame: " + describe_malformed(line, e));
  }
}

Result<MediaFrame> parse_error_frame(const json& obj) {
  const json* err = member(obj, "error");
  if (!err || !err->is_object()) return failure("terminal error frame missing error object");
  const json* kind = member(*err, "kind");
  if (!kind || !kind->is_string()) return failure("terminal error frame missing error.kind");
  const json* message = member(*err, "message");
  ErrorFrame frame;
  frame.message = message && message->is_string() ? message->get<std::string>() : "";
  frame.kind = parse_media_error_kind(kind->get<std::string>());
  auto versions = parse_worker_versions(member(obj, "versions"));
  if (!versions) return std::move(versions).error();
  frame.versions = std::move(*versions);
  return MediaFrame{std::move(frame)};
}

Result<MediaFrame> parse_result_frame(const json& obj) {
  const json* ok = member(obj, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    return failure("terminal result frame has ok=false");
  }
  auto versions = parse_worker_versions(member(obj, "versions"));
  if (!versions) return std::move(versions).error();
  ResultFrame frame;
  frame.versions = std::move(*versions);
  frame.caps = parse_worker_caps(member(obj, "caps"));
  const json* data = member(obj, "data");
  frame.data = data ? *data : json::object();
  return MediaFrame{std::move(frame)};
}

}  // namespace

std::string_view media_op_wire_name(MediaOp op) { return kOpNames[static_cast<int>(op)]; }

std::string build_request_line(std::string_view request_id, MediaOp op, std::string_view target,
                               std::string_view out_dir, const MediaOptions& options) {
  std::string out = "{\"protocol\":";
  append_json_string(out, MEDIA_PROTOCOL);
  out += ",\"request_id\":";
  append_json_string(out, request_id);
  out += ",\"op\":";
  append_json_string(out, media_op_wire_name(op));
  out += ",\"target\":";
  append_json_string(out, utf8_lossy(target));
  out += ",\"out_dir\":";
  append_json_string(out, utf8_lossy(out_dir));
  out += ",\"options\":{\"audio_only\":";
  out += options.audio_only ? "true" : "false";
  out += ",\"format\":";
  append_opt_json_string(out, options.format);
  out += ",\"cookies_from_browser\":";
  append_opt_json_string(out, options.cookies_from_browser);
  out += "}}\n";
  return out;
}

Status check_protocol_version(const std::optional<std::string>& protocol) {
  if (!protocol) return missing("protocol version missing");
  const std::string& p = *protocol;
  auto unparseable = [&] {
    return missing("unparseable protocol version: " + quoted_control_form(p));
  };
  if (p.size() < MEDIA_PROTOCOL_PREFIX.size() || p.rfind(MEDIA_PROTOCOL_PREFIX, 0) != 0) {
    return unparseable();
  }
  std::string_view major = std::string_view(p).substr(MEDIA_PROTOCOL_PREFIX.size());
  major = major.substr(0, major.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return unparseable();
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || end != major.data() + major.size()) return unparseable();
  if (value != MEDIA_PROTOCOL_MAJOR) {
    return missing(fmt::format("unsupported protocol major version: {} (expected {})", value,
                               MEDIA_PROTOCOL_MAJOR));
  }
  return {};
}

Result<WorkerVersions> parse_worker_versions(const json* value) {
  if (!value || !value->is_object()) return missing("versions missing from terminal frame");
  WorkerVersions v;
  const std::pair<const char*, std::string*> keys[] = {
      {"worker_version", &v.worker_version},
      {"yt_dlp_version", &v.yt_dlp_version},
      {"mutagen_version", &v.mutagen_version},
      {"ffmpeg_version", &v.ffmpeg_version},
  };
  for (const auto& [key, field] : keys) {
    const json* item = member(*value, key);
    if (!item || !(item->is_string() || item->is_null())) {
      return missing(fmt::format("unparseable versions: {} must be a string", key));
    }
    *field = item->is_string() ? item->get<std::string>() : "";
  }
  return v;
}

std::vector<std::string> parse_worker_caps(const json* value) {
  std::vector<std::string> caps;
  if (!value || !value->is_array()) return caps;
  for (const auto& item : *value) {
    if (item.is_string()) caps.push_back(item.get<std::string>());
  }
  return caps;
}

Result<MediaProgress> parse_progress_frame(const json& frame) {
  MediaProgress p;
  auto downloaded = as_u64_literal(member(frame, "downloaded_bytes"));
  if (!downloaded) return failure("progress frame: downloaded_bytes must be an integer");
  p.downloaded_bytes = *downloaded;
  if (const json* total = member(frame, "total_bytes"); total && !total->is_null()) {
    auto t = as_u64_literal(total);
    if (!t) return failure("progress frame: total_bytes must be an integer");
    p.total_bytes = *t;
  }
  const json* speed = member(frame, "speed_bps");
  if (!speed || !speed->is_number()) return failure("progress frame: speed_bps must be a number");
  p.speed_bps = saturating_u64(speed->get<double>());
  if (const json* eta = member(frame, "eta_seconds"); eta && !eta->is_null()) {
    if (!eta->is_number()) return failure("progress frame: eta_seconds must be a number");
    p.eta_seconds = eta->get<double>();
  }
  return p;
}

MediaErrorKind parse_media_error_kind(std::string_view text) {
  return {ascii_lower(trim_unicode(text))};
}

Result<MediaResultData> parse_terminal_data(const json& value) {
  if (!value.is_object()) return failure("terminal data must be a JSON object");
  MediaResultData d;
  if (const json* f = member(value, "filename")) d.filename = value_text(*f);
  if (const json* h = member(value, "http_headers"); h && h->is_object()) {
    for (const auto& [name, v] : h->items()) {
      d.http_headers[name] = v.is_boolean() ? (v.get<bool>() ? "true" : "false") : value_text(v);
    }
  }
  if (const json* a = member(value, "audio_format_produced"); a && a->is_string()) {
    d.audio_format_produced = a->get<std::string>();
  }
  if (const json* paths = member(value, "paths"); paths && paths->is_array()) {
    for (const auto& item : *paths) {
      if (item.is_string()) d.paths.push_back(item.get<std::string>());
    }
  }
  return d;
}

Result<MediaFrame> parse_worker_frame(std::string_view line, std::string_view expected_id) {
  auto parsed = parse_line(line);
  if (!parsed) return std::move(parsed).error();
  const json& obj = *parsed;
  if (!obj.is_object()) return failure("worker frame must be a JSON object");

  const json* protocol = member(obj, "protocol");
  std::optional<std::string> protocol_text;
  if (protocol && protocol->is_string()) protocol_text = protocol->get<std::string>();
  if (auto st = check_protocol_version(protocol_text); !st) return std::move(st).error();

  const json* id = member(obj, "request_id");
  if (!id || !id->is_string()) return failure("worker frame missing request_id");
  if (id->get<std::string>() != expected_id) {
    return failure(fmt::format("request_id mismatch: expected {}, got {}", expected_id,
                               id->get<std::string>()));
  }

  const json* frame = member(obj, "frame");
  const std::string kind = frame && frame->is_string() ? frame->get<std::string>() : "";
  if (kind == "error") return parse_error_frame(obj);
  if (kind == "result") return parse_result_frame(obj);
  if (kind == "progress") {
    auto progress = parse_progress_frame(obj);
    if (!progress) return std::move(progress).error();
    return MediaFrame{ProgressFrame{*progress}};
  }
  const std::string shown =
      frame && frame->is_string() ? "Some(" + quoted_control_form(kind) + ")" : "None";
  return failure("unexpected worker frame: " + shown);
}

std::string compact_duration(std::chrono::nanoseconds d) {
  const auto total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    std::uint64_t ns;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}};
  for (const auto& u : kUnits) {
    if (total >= u.ns) {
      std::string out = std::to_string(total / u.ns);
      std::uint64_t rem = total % u.ns;
      if (rem != 0) {
        std::string frac = std::to_string(rem);
        frac.insert(0, std::to_string(u.ns).size() - 1 - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
      }
      return out + u.suffix;
    }
  }
  return std::to_string(total) + "ns";
}

}  // namespace korvel
