#include "engine/resume_seal.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <array>
#include <mutex>
#include <utility>

#include "platform/secret_file.h"

namespace korvel {

namespace {

constexpr std::string_view kSealPrefix = "hmac-sha256:";
// Names what the digest is over, so that it never matches one made for
// anything else under the same secret. The first form, of the version before
// the digests of the saved bytes, is still recognised.
constexpr std::string_view kSealDomain = "korvel resume state 2";
constexpr std::string_view kFirstSealDomain = "korvel resume state 1";
// What the key's public name is made from: nothing else is sealed with it.
constexpr std::string_view kKeyIdDomain = "korvel resume key id";
constexpr std::size_t kKeyIdBytes = 8;

enum class SealForm { First, WithDigests };

struct KeySlot {
  std::mutex mutex;
  std::function<ResumeKey()> loader;
  std::shared_ptr<const ResumeKey> key;
  std::string notice;  // what loading the key mended, until it is said
};

KeySlot& key_slot() {
  static KeySlot slot;
  return slot;
}

// An unambiguous byte form of the fields: every number as 8 bytes, every text
// and list with its length in front, every optional value with a flag.
class Canonical {
 public:
  void number(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  void text(std::string_view t) {
    number(t.size());
    out_.append(t);
  }
  void flag(bool b) { out_ += b ? '\1' : '\0'; }
  void optional(const std::optional<std::string>& t) {
    flag(t.has_value());
    if (t) text(*t);
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

std::string canonical_fields(const ResumeState& s, SealForm form) {
  Canonical c;
  c.text(form == SealForm::WithDigests ? kSealDomain : kFirstSealDomain);
  c.number(s.version);
  c.text(s.url);
  c.text(s.final_url);
  c.text(s.dest.native());
  c.number(s.size);
  c.optional(s.validators.etag);
  c.optional(s.validators.etag_host);
  c.optional(s.validators.last_modified);
  c.number(s.segments.size());
  for (const SavedSegment& seg : s.segments) {
    c.number(seg.start);
    c.number(seg.cursor);
    c.number(seg.end);
    if (form == SealForm::WithDigests) c.number(seg.digest);
  }
  c.optional(s.content_type);
  c.flag(s.checksum.has_value());
  if (s.checksum) {
    c.number(static_cast<std::uint64_t>(s.checksum->algo));
    c.text(std::string_view(reinterpret_cast<const char*>(s.checksum->value.data()), s.checksum->value.size()));
  }
  c.flag(s.used_agent_fallback);
  c.flag(s.final_get);
  c.flag(s.browser_like);
  c.flag(s.unknown_size);
  c.optional(s.suggested_name);
  c.optional(s.version_texts.etag);
  c.optional(s.version_texts.last_modified);
  c.number(sealed_part_length(s));
  return c.bytes();
}

// HMAC-SHA-256 from nettle, which libcurl loads anyway: OpenSSL's would build
// its provider tables (some 400 KiB) in a download that uses no other digest.
std::array<std::uint8_t, 32> hmac_of(std::string_view message, std::string_view secret) {
  std::array<std::uint8_t, 32> out{};
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, secret.size(), reinterpret_cast<const std::uint8_t*>(secret.data()));
  hmac_sha256_update(&ctx, message.size(), reinterpret_cast<const std::uint8_t*>(message.data()));
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> digest_of(const ResumeState& state, std::string_view secret,
                                       SealForm form = SealForm::WithDigests) {
  return hmac_of(canonical_fields(state, form), secret);
}

// Whether `seal` is the digest of `state` in `form` under `secret`, in the
// same time wherever it differs.
bool seal_matches(const std::string& seal, const ResumeState& state, std::string_view secret, SealForm form) {
  if (!std::string_view(seal).starts_with(kSealPrefix)) return false;
  const auto claimed = from_hex(std::string_view(seal).substr(kSealPrefix.size()));
  const std::array<std::uint8_t, 32> digest = digest_of(state, secret, form);
  return claimed && claimed->size() == digest.size() && memeql_sec(claimed->data(), digest.data(), digest.size()) != 0;
}

// The line's advice where the key cannot be used: what makes one usable.
std::string remedy_for(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(file, ec) && !std::filesystem::exists(file, ec)) {
    return "korvel keeps its key in its home: make " + file.parent_path().string() +
           " writable (with free space), or set KORVEL_HOME to a directory that is";
  }
  return "move " + file.string() + " away, and korvel makes a new one";
}

}  // namespace

ResumeKey resume_key_in(const std::filesystem::path& file) {
  std::string mended;
  auto secret = read_or_make_secret(file, kResumeKeyBytes, &mended);
  if (!secret) return ResumeKey{{}, secret.error().message(), remedy_for(file)};
  ResumeKey key{std::move(*secret), {}};
  key.notice = std::move(mended);
  return key;
}

std::string key_id_of(std::string_view secret) {
  const std::array<std::uint8_t, 32> mac = hmac_of(kKeyIdDomain, secret);
  return to_hex(mac.data(), kKeyIdBytes);
}

void install_resume_key_loader(std::function<ResumeKey()> loader) {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  slot.loader = std::move(loader);
  slot.key.reset();
  slot.notice.clear();
}

std::shared_ptr<const ResumeKey> resume_key() {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  // A key that could not be had is asked for again: a home that was full or
  // read-only may take one now.
  if (!slot.key || slot.key->secret.empty()) {
    ResumeKey key = slot.loader ? slot.loader() : ResumeKey{{}, "no key for resume states"};
    if (!key.secret.empty()) key.id = key_id_of(key.secret);
    if (!key.notice.empty()) slot.notice = key.notice;
    slot.key = std::make_shared<const ResumeKey>(std::move(key));
  }
  return slot.key;
}

std::optional<std::string> take_resume_key_notice() {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.notice.empty()) return std::nullopt;
  return std::exchange(slot.notice, {});
}

std::uint64_t sealed_part_length(const ResumeState& state) {
  return state.unknown_size ? 0 : state.size;
}

std::string seal_of(const ResumeState& state, std::string_view secret) {
  const std::array<std::uint8_t, 32> digest = digest_of(state, secret);
  return std::string(kSealPrefix) + to_hex(digest.data(), digest.size());
}

ResumeState with_seal(ResumeState state) {
  state.seal.reset();
  state.key_id.reset();
  state.part_file.reset();
  const std::shared_ptr<const ResumeKey> key = resume_key();
  if (!key->secret.empty()) {
    state.seal = seal_of(state, key->secret);
    state.key_id = key->id;
  }
  return state;
}

std::string unusable_key_text(const ResumeKey& key) {
  return key.remedy.empty() ? key.unusable : key.unusable + " (" + key.remedy + ")";
}

std::optional<std::string> not_sealed_by_korvel(const ResumeState& saved) {
  const std::shared_ptr<const ResumeKey> key = resume_key();
  if (key->secret.empty()) return "cannot be checked: " + unusable_key_text(*key);
  if (saved.seal && seal_matches(*saved.seal, saved, key->secret, SealForm::WithDigests)) return std::nullopt;
  if (saved.seal && seal_matches(*saved.seal, saved, key->secret, SealForm::First)) {
    return std::string(kEarlierVersionsState);
  }
  if (saved.seal && saved.key_id && *saved.key_id != key->id) return "was sealed under another korvel home";
  return "was not written by korvel";
}

}  // namespace korvel
