#include "engine/state.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <span>

#include "core/config_json_text.h"
#include "core/http_date.h"
#include "core/url_helpers.h"
#include "core/text.h"
#include "engine/json_pull.h"
#include "engine/resume_seal.h"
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
  std::array<bool, 20> seen{};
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

// The digest of the bytes a segment holds is named by its algorithm; the
// array form holds the three offsets alone.
constexpr std::array<std::string_view, 4> kSegmentFields = {"start", "cursor", "end", "crc32"};
constexpr std::size_t kSegmentOffsets = 3;
constexpr std::array<std::size_t, 3> kSegmentRequired = {0, 1, 2};

SavedSegment read_segment(JsonPull& p) {
  SavedSegment s;
  read_struct(p, {"SavedSegment", kSegmentFields, kSegmentOffsets, kSegmentRequired, kSegmentOffsets},
              [&](std::size_t i) {
                if (i == kSegmentOffsets) {
                  s.digest = static_cast<std::uint32_t>(p.read_unsigned(UINT32_MAX, "u32"));
                  return;
                }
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

constexpr std::array<std::string_view, 2> kIdentityFields = {"device", "inode"};

// An earlier version's part file identity; one without both numbers names no file.
std::optional<FileIdentity> read_identity(JsonPull& p) {
  if (p.peek_is_null()) {
    p.read_null();
    return std::nullopt;
  }
  std::optional<std::uint64_t> device, inode;
  read_struct(p, {"FileIdentity", kIdentityFields, 0, {}}, [&](std::size_t i) {
    (i == 0 ? device : inode) = p.read_unsigned(UINT64_MAX, "u64");
  });
  if (!device || !inode) return std::nullopt;
  return FileIdentity{*device, *inode};
}

std::string read_url(JsonPull& p) {
  std::string text = p.read_string();
  if (auto why = check_absolute_url(text)) p.fail(*why);
  return text;
}

enum StateField : std::size_t {
  kVersion, kUrl, kFinalUrl, kDest, kSize, kValidators, kValidator, kSegments,
  kContentType, kChecksum, kUsedAgentFallback, kFinalGet, kBrowserLike, kUnknownSize,
  kSuggestedName, kVersionTexts, kSeal, kKeyId, kPartFile,
};
constexpr std::array<std::string_view, 19> kStateFields = {
    "version", "url", "final_url", "dest", "size", "validators", "validator", "segments",
    "content_type", "checksum", "used_agent_fallback", "final_get", "browser_like",
    "unknown_size", "suggested_name", "version_texts", "seal", "key_id", "part_file"};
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
    case kSeal: s.seal = read_optional_string(p); break;
    case kKeyId: s.key_id = read_optional_string(p); break;
    case kPartFile: s.part_file = read_identity(p); break;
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

// The longest member name; the names of every record are shorter.
constexpr std::size_t kMaxName = 24;
constexpr bool names_fit(std::span<const std::string_view> names) {
  return std::ranges::all_of(names, [](std::string_view n) { return n.size() <= kMaxName; });
}
static_assert(names_fit(kStateFields) && names_fit(kValidatorFields) && names_fit(kSegmentFields) &&
              names_fit(kHashFields) && names_fit(kVersionTextFields) && names_fit(kIdentityFields));

// The pretty layout in one pass over one string: every member and element on
// a line of its own, indented two spaces a level; an empty container's
// closing bracket on the line after its opening one.
class Layout {
 public:
  explicit Layout(std::string& out) : out_(out) {}
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    new_line();
    out_ += bracket;
    first_ = false;
  }
  // Starts the next element of the container open now.
  void next() { out_.append(line_start()); }
  // Starts the next member; the names are short plain identifiers. One
  // append for the line's start, the quoted name and the colon.
  void key(std::string_view name) {
    std::array<char, kBreak.size() + kMaxName + 4> line;
    const std::string_view start = line_start();
    char* end = std::copy(start.begin(), start.end(), line.data());
    *end++ = '"';
    end = std::copy(name.begin(), name.end(), end);
    end = std::copy_n("\": ", 3, end);
    out_.append(line.data(), static_cast<std::size_t>(end - line.data()));
  }
  void string(std::string_view s) {
    // Most texts (URLs, paths, dates) are printable ASCII with nothing to
    // escape, and go in as they are, after one look at each byte.
    if (all_plain(s)) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else if (is_valid_utf8(s)) {
      append_plain_json_quote(out_, s);
    } else {
      append_plain_json_quote(out_, utf8_lossy(s));
    }
  }
  void optional(const std::optional<std::string>& s) {
    if (s) string(*s);
    else out_ += "null";
  }
  // A literal: null, true, [].
  void text(std::string_view literal) { out_ += literal; }
  void number(std::uint64_t n) {
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
  }

 private:
  // Whether every byte stands for itself in a JSON string and in UTF-8:
  // printable ASCII but the quote and the backslash.
  static bool all_plain(std::string_view s) {
    static constexpr auto kPlain = [] {
      std::array<bool, 256> plain{};
      for (std::size_t b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
      return plain;
    }();
    for (const char c : s) {
      if (!kPlain[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }

  // A comma, the line break and the indentation of the deepest level (3).
  static constexpr std::string_view kBreak = ",\n      ";

  void new_line() { out_.append(kBreak.substr(1, 1 + 2 * depth_)); }
  // The comma after an element before this one, the break, the indentation.
  std::string_view line_start() {
    const std::size_t comma = first_ ? 0 : 1;
    first_ = false;
    return kBreak.substr(1 - comma, comma + 1 + 2 * depth_);
  }

  std::string& out_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

// An object of optional texts: `names[i]` holds `*values[i]`.
void write_texts(Layout& w, std::span<const std::string_view> names,
                 std::initializer_list<const std::optional<std::string>*> values) {
  w.open('{');
  const std::string_view* name = names.data();
  for (const std::optional<std::string>* value : values) {
    w.key(*name++);
    w.optional(*value);
  }
  w.close('}');
}

void write_segments(Layout& w, const std::vector<SavedSegment>& segments) {
  if (segments.empty()) {
    w.text("[]");
    return;
  }
  w.open('[');
  for (const SavedSegment& s : segments) {
    w.next();
    w.open('{');
    const std::uint64_t values[] = {s.start, s.cursor, s.end, s.digest};
    // The digest of no bytes is 0, and is not written.
    const std::size_t fields = s.digest != 0 ? kSegmentFields.size() : kSegmentOffsets;
    for (std::size_t i = 0; i < fields; ++i) {
      w.key(kSegmentFields[i]);
      w.number(values[i]);
    }
    w.close('}');
  }
  w.close(']');
}

void write_checksum(Layout& w, const std::optional<Hash>& h) {
  if (!h) {
    w.text("null");
    return;
  }
  w.open('{');
  w.key(kHashFields[0]);
  w.string(json_name(h->algo));
  w.key(kHashFields[1]);
  w.string(to_hex(h->value));
  w.close('}');
}

// The flags are written only when set.
void write_flag(Layout& w, StateField field, bool set) {
  if (!set) return;
  w.key(kStateFields[field]);
  w.text("true");
}

// The file holds a few dozen segments; anything near this is no state file.
constexpr std::size_t kMaxStateBytes = kMaxStateFileBytes;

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
    // The array form is the older layout: it holds no version texts and no
    // part file.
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

bool is_well_formed_state(std::string_view text) { return parse_resume_state(text, "").ok(); }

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
  const std::string& dest = s.dest.native();
  if (!is_valid_utf8(dest)) {
    return Outcome::io(std::make_error_code(std::errc::invalid_argument),
                       "path contains invalid UTF-8 characters");
  }
  std::string out;
  // The fixed text, three segments and a checksum fit: one allocation.
  out.reserve(768 + s.url.size() + s.final_url.size() + dest.size());
  Layout w(out);
  w.open('{');
  w.key(kStateFields[kVersion]);
  w.number(s.version);
  w.key(kStateFields[kUrl]);
  w.string(s.url);
  w.key(kStateFields[kFinalUrl]);
  w.string(s.final_url);
  w.key(kStateFields[kDest]);
  w.string(dest);
  w.key(kStateFields[kSize]);
  w.number(s.size);
  w.key(kStateFields[kValidators]);
  const Validators& v = s.validators;
  write_texts(w, kValidatorFields, {&v.etag, &v.etag_host, &v.last_modified});
  w.key(kStateFields[kSegments]);
  write_segments(w, s.segments);
  w.key(kStateFields[kContentType]);
  w.optional(s.content_type);
  w.key(kStateFields[kChecksum]);
  write_checksum(w, s.checksum);
  write_flag(w, kUsedAgentFallback, s.used_agent_fallback);
  write_flag(w, kFinalGet, s.final_get);
  write_flag(w, kBrowserLike, s.browser_like);
  write_flag(w, kUnknownSize, s.unknown_size);
  if (s.suggested_name) {
    w.key(kStateFields[kSuggestedName]);
    w.string(*s.suggested_name);
  }
  const Validators& texts = s.version_texts;
  if (texts.etag || texts.last_modified) {
    w.key(kStateFields[kVersionTexts]);
    write_texts(w, kVersionTextFields, {&texts.etag, &texts.last_modified});
  }
  if (s.key_id) {
    w.key(kStateFields[kKeyId]);
    w.string(*s.key_id);
  }
  if (s.seal) {
    w.key(kStateFields[kSeal]);
    w.string(*s.seal);
  }
  w.close('}');
  return out;
}

Status write_resume_state(const ResumeState& state, const std::filesystem::path& path,
                          Durability durability) {
  auto bytes = serialize_resume_state(with_seal(state));
  if (!bytes) return std::move(bytes).error();
  // Only its user reads it: a sealed state shown to others could be put
  // beside other bytes.
  return write_file_atomically(path, *bytes, durability, kStateFileMode);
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
