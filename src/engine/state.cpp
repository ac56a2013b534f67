#include "engine/state.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <span>

#include "core/config_json_text.h"
#include "core/http_date.h"
#include "core/url_helpers.h"
#include "core/text.h"
#include "engine/json_pull.h"
#include "engine/versions.h"
#include "core/url.h"
#include "platform/clock.h"
#include "platform/file_ops.h"

namespace korvel {

namespace {

// ---- reading -------------------------------------------------------------

// The shape of one record for the object and the array form.
struct StructSpec {
  std::string_view name;                    // "ResumeState"
  std::span<const std::string_view> fields; // declaration order
  std::size_t array_min;                    // elements the array form needs
  std::span<const std::size_t> required;    // object form, in the order they are tested
  std::size_t array_fields = 0;             // fields the array form holds; 0: all
};

// Reads one record in either form; `read_field(i)` reads the value of field i.
template <class F>
void read_struct(JsonPull& p, const StructSpec& spec, F&& read_field) {
  const JsonKind kind = p.peek();
  if (kind == JsonKind::Array) {
    const std::size_t fields = spec.array_fields != 0 ? spec.array_fields : spec.fields.size();
    p.begin_array();
    std::size_t n = 0;
    while (p.next_element()) {
      if (n == fields) p.fail("trailing characters");
      read_field(n++);
    }
    if (n < spec.array_min) {
      p.fail("invalid length " + std::to_string(n) + ", expected struct " +
             std::string(spec.name) + " with " + std::to_string(fields) + " elements");
    }
    return;
  }
  if (kind != JsonKind::Object) p.fail_type("struct " + std::string(spec.name));
  std::array<bool, 16> seen{};
  p.begin_object();
  while (auto key = p.next_key()) {
    std::size_t idx = 0;
    while (idx < spec.fields.size() && spec.fields[idx] != *key) ++idx;
    if (idx == spec.fields.size()) {
      p.skip_value();
      continue;
    }
    if (seen[idx]) p.fail("duplicate field `" + *key + "`");
    seen[idx] = true;
    read_field(idx);
  }
  for (std::size_t r : spec.required) {
    if (!seen[r]) p.fail("missing field `" + std::string(spec.fields[r]) + "`");
  }
}

std::optional<std::string> read_optional_string(JsonPull& p) {
  if (p.peek_is_null()) {
    p.read_null();
    return std::nullopt;
  }
  return p.read_string();
}

// A byte as the hex decoder names it in its error: 'g', '\n', '\u{1}'.
std::string quoted_char(unsigned char b) {
  switch (b) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  if (b < 0x20 || (b >= 0x7f && b < 0xa0)) {
    std::string out = "'\\u{";
    if (b >= 16) out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
    return out + "}'";
  }
  std::string out = "'";
  append_utf8(out, static_cast<char32_t>(b));
  return out + "'";
}

std::vector<std::uint8_t> decode_hex_value(JsonPull& p) {
  const std::string text = p.read_string();
  if (text.size() % 2 != 0) p.fail("Odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) {
      p.fail("Invalid character " + quoted_char(static_cast<unsigned char>(c)) +
             " at position " + std::to_string(i));
    }
  }
  return *from_hex(text);
}

constexpr std::string_view kAlgoExpectation =
    "one of `Crc32`, `Md5`, `Sha1`, `Sha256`, `Sha512`";

HashAlgo algo_named(JsonPull& p, const std::string& name) {
  auto algo = hash_algo_from_json_name(name);
  if (!algo) p.fail("unknown variant `" + name + "`, expected " + std::string(kAlgoExpectation));
  return *algo;
}

HashAlgo read_hash_algo(JsonPull& p) {
  const JsonKind kind = p.peek();
  if (kind == JsonKind::String) return algo_named(p, p.read_string());
  if (kind != JsonKind::Object) p.fail_type("enum HashAlgo");
  p.begin_object();
  auto key = p.next_key();
  if (!key) p.fail("invalid type: map, expected enum HashAlgo");
  const HashAlgo algo = algo_named(p, *key);
  if (!p.peek_is_null()) p.fail_type("unit variant");
  p.read_null();
  if (p.next_key()) p.fail("expected `}`");
  return algo;
}

constexpr std::array<std::string_view, 2> kHashFields = {"algo", "value"};
constexpr std::array<std::size_t, 2> kHashRequired = {0, 1};

Hash read_hash(JsonPull& p) {
  Hash h;
  read_struct(p, {"Hash", kHashFields, 2, kHashRequired}, [&](std::size_t i) {
    if (i == 0) h.algo = read_hash_algo(p);
    else h.value = decode_hex_value(p);
  });
  return h;
}

constexpr std::array<std::string_view, 3> kSegmentFields = {"start", "cursor", "end"};
constexpr std::array<std::size_t, 3> kSegmentRequired = {0, 1, 2};

SavedSegment read_segment(JsonPull& p) {
  SavedSegment s;
  read_struct(p, {"SavedSegment", kSegmentFields, 3, kSegmentRequired}, [&](std::size_t i) {
    const std::uint64_t v = p.read_unsigned(UINT64_MAX, "u64");
    (i == 0 ? s.start : i == 1 ? s.cursor : s.end) = v;
  });
  return s;
}

constexpr std::array<std::string_view, 3> kValidatorFields = {"etag", "etag_host",
                                                              "last_modified"};

Validators read_validators(JsonPull& p) {
  Validators v;
  read_struct(p, {"Validators", kValidatorFields, 0, {}}, [&](std::size_t i) {
    auto text = read_optional_string(p);
    (i == 0 ? v.etag : i == 1 ? v.etag_host : v.last_modified) = std::move(text);
  });
  return v;
}

constexpr std::array<std::string_view, 2> kVersionTextFields = {"etag", "last_modified"};

Validators read_version_texts(JsonPull& p) {
  Validators v;
  read_struct(p, {"VersionTexts", kVersionTextFields, 0, {}}, [&](std::size_t i) {
    (i == 0 ? v.etag : v.last_modified) = read_optional_string(p);
  });
  return v;
}

std::string read_url(JsonPull& p) {
  std::string text = p.read_string();
  if (auto why = check_absolute_url(text)) p.fail(*why);
  return text;
}

enum StateField : std::size_t {
  kVersion, kUrl, kFinalUrl, kDest, kSize, kValidators, kValidator, kSegments,
  kContentType, kChecksum, kUsedAgentFallback, kFinalGet, kBrowserLike, kUnknownSize,
  kSuggestedName, kVersionTexts,
};
constexpr std::array<std::string_view, 16> kStateFields = {
    "version", "url", "final_url", "dest", "size", "validators", "validator", "segments",
    "content_type", "checksum", "used_agent_fallback", "final_get", "browser_like",
    "unknown_size", "suggested_name", "version_texts"};
constexpr std::array<std::size_t, 6> kStateRequired = {kVersion, kUrl, kFinalUrl,
                                                       kDest, kSize, kSegments};

void read_state_field(JsonPull& p, ResumeState& s, std::size_t i) {
  switch (i) {
    case kVersion: s.version = static_cast<std::uint32_t>(p.read_unsigned(UINT32_MAX, "u32")); break;
    case kUrl: s.url = read_url(p); break;
    case kFinalUrl: s.final_url = read_url(p); break;
    case kDest: s.dest = std::filesystem::path(p.read_string()); break;
    case kSize: s.size = p.read_unsigned(UINT64_MAX, "u64"); break;
    case kValidators: s.validators = read_validators(p); break;
    case kValidator: s.validator = read_optional_string(p); break;
    case kSegments:
      p.begin_array();
      while (p.next_element()) s.segments.push_back(read_segment(p));
      break;
    case kContentType: s.content_type = read_optional_string(p); break;
    case kChecksum:
      if (p.peek_is_null()) p.read_null();
      else s.checksum = read_hash(p);
      break;
    case kUsedAgentFallback: s.used_agent_fallback = p.read_bool(); break;
    case kFinalGet: s.final_get = p.read_bool(); break;
    case kBrowserLike: s.browser_like = p.read_bool(); break;
    case kUnknownSize: s.unknown_size = p.read_bool(); break;
    case kSuggestedName: s.suggested_name = read_optional_string(p); break;
    case kVersionTexts: s.version_texts = read_version_texts(p); break;
    default: break;
  }
}

// The older single "validator" field becomes an ETag or a Last-Modified value
// when no validator of the newer form is present; it is never kept.
void convert_old_validator(ResumeState& s) {
  auto old = std::move(s.validator);
  s.validator.reset();
  Validators& v = s.validators;
  if (!old || v.etag || v.etag_host || v.last_modified) return;
  if (is_strong_tag(*old)) {
    v.etag = *old;
    v.etag_host = url_host(s.final_url);
  } else if (parse_http_date(*old)) {
    v.last_modified = *old;
  }
}

// ---- writing -------------------------------------------------------------

std::string json_string(std::string_view s) {
  return is_valid_utf8(s) ? plain_json_quote(s) : plain_json_quote(utf8_lossy(s));
}

std::string json_optional(const std::optional<std::string>& s) {
  return s ? json_string(*s) : "null";
}

using Members = std::vector<std::pair<std::string_view, std::string>>;

// An object whose members are already rendered for the nesting level `level + 1`.
std::string render_object(const Members& members, int level) {
  const std::string inner(static_cast<std::size_t>(level + 1) * 2, ' ');
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += inner;
    out += plain_json_quote(members[i].first);
    out += ": ";
    out += members[i].second;
    if (i + 1 < members.size()) out.push_back(',');
    out.push_back('\n');
  }
  out += std::string(static_cast<std::size_t>(level) * 2, ' ');
  out.push_back('}');
  return out;
}

std::string render_segments(const std::vector<SavedSegment>& segments, int level) {
  if (segments.empty()) return "[]";
  const std::string inner(static_cast<std::size_t>(level + 1) * 2, ' ');
  std::string out = "[\n";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    out += inner;
    out += render_object({{"start", std::to_string(s.start)},
                          {"cursor", std::to_string(s.cursor)},
                          {"end", std::to_string(s.end)}},
                         level + 1);
    if (i + 1 < segments.size()) out.push_back(',');
    out.push_back('\n');
  }
  out += std::string(static_cast<std::size_t>(level) * 2, ' ');
  out.push_back(']');
  return out;
}

std::string render_checksum(const std::optional<Hash>& h, int level) {
  if (!h) return "null";
  return render_object({{"algo", json_string(json_name(h->algo))},
                        {"value", json_string(to_hex(h->value))}},
                       level);
}

// The file holds a few dozen segments; anything near this is no state file.
constexpr std::size_t kMaxStateBytes = std::size_t{16} << 20;

// The state file's bytes; a read error as the reader's "{path}: {cause}", a
// refused file (a link, no regular file, far too long) as the file layer's Io.
Result<std::string> state_file_bytes(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kMaxStateBytes, Links::Refuse);
  if (!bytes && !is_refused_file(bytes.error()))
    return Outcome::failure(path.string() + ": " + bytes.error().io_error().message());
  return bytes;
}

}  // namespace

Result<ResumeState> parse_resume_state(std::string_view text, std::string_view origin) {
  ResumeState s;
  try {
    JsonPull p(text);
    // The array form is the older layout: it holds no version texts.
    read_struct(p, {"ResumeState", kStateFields, kSegments + 1, kStateRequired, kVersionTexts},
                [&](std::size_t i) { read_state_field(p, s, i); });
    p.expect_end();
  } catch (const JsonPullError& e) {
    return Outcome::failure(std::string(origin) + ": " + e.what());
  }
  convert_old_validator(s);
  if (s.version != kResumeStateVersion) {
    return Outcome::failure(std::string(origin) + ": unsupported version " +
                            std::to_string(s.version));
  }
  return s;
}

Result<ResumeState> read_resume_state(const std::filesystem::path& path) {
  auto bytes = state_file_bytes(path);
  if (!bytes) return std::move(bytes).error();
  return parse_resume_state(*bytes, path.string());
}

Result<std::optional<ResumeState>> read_saved_state(const std::filesystem::path& path) {
  auto bytes = state_file_bytes(path);
  if (!bytes) return std::move(bytes).error();
  if (bytes->empty()) return std::optional<ResumeState>();
  auto state = parse_resume_state(*bytes, path.string());
  if (!state) return std::move(state).error();
  return std::optional<ResumeState>(std::move(*state));
}

Result<std::string> serialize_resume_state(const ResumeState& s) {
  const std::string dest = s.dest.string();
  if (!is_valid_utf8(dest)) {
    return Outcome::io(std::make_error_code(std::errc::invalid_argument),
                       "path contains invalid UTF-8 characters");
  }
  Members m = {
      {"version", std::to_string(s.version)},
      {"url", json_string(s.url)},
      {"final_url", json_string(s.final_url)},
      {"dest", json_string(dest)},
      {"size", std::to_string(s.size)},
      {"validators", render_object({{"etag", json_optional(s.validators.etag)},
                                    {"etag_host", json_optional(s.validators.etag_host)},
                                    {"last_modified", json_optional(s.validators.last_modified)}},
                                   1)},
      {"segments", render_segments(s.segments, 1)},
      {"content_type", json_optional(s.content_type)},
      {"checksum", render_checksum(s.checksum, 1)},
  };
  if (s.used_agent_fallback) m.emplace_back("used_agent_fallback", "true");
  if (s.final_get) m.emplace_back("final_get", "true");
  if (s.browser_like) m.emplace_back("browser_like", "true");
  if (s.unknown_size) m.emplace_back("unknown_size", "true");
  if (s.suggested_name) m.emplace_back("suggested_name", json_string(*s.suggested_name));
  const Validators& texts = s.version_texts;
  if (texts.etag || texts.last_modified) {
    m.emplace_back("version_texts", render_object({{"etag", json_optional(texts.etag)},
                                                   {"last_modified", json_optional(texts.last_modified)}},
                                                  1));
  }
  return render_object(m, 0);
}

Status write_resume_state(const ResumeState& state, const std::filesystem::path& path,
                          Durability durability) {
  auto bytes = serialize_resume_state(state);
  if (!bytes) return std::move(bytes).error();
  return write_file_atomically(path, *bytes, temp_beside(path), durability);
}

Validators validators_from_headers(const std::optional<std::string>& etag,
                                   const std::optional<std::string>& last_modified,
                                   const std::optional<std::string>& date,
                                   const std::optional<std::string>& host) {
  Validators v;
  if (etag) {
    const std::string_view t = trim_unicode(*etag);
    if (!is_strong_tag(t)) return v;
    v.etag = std::string(t);
  }
  if (last_modified && date) {
    const auto lm = parse_http_date(*last_modified);
    const auto d = parse_http_date(*date);
    if (lm && d && *d >= *lm + 1) v.last_modified = *last_modified;
  }
  if (host && v.etag) v.etag_host = *host;
  return v;
}

}  // namespace korvel
