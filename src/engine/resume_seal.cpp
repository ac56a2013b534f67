#include "engine/resume_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <mutex>
#include <utility>

#include "platform/secret_file.h"

namespace korvel {

namespace {

constexpr std::string_view kSealPrefix = "hmac-sha256:";
// Names what the digest is over, so that it never matches one made for
// anything else under the same secret.
constexpr std::string_view kSealDomain = "korvel resume state 1";

struct KeySlot {
  std::mutex mutex;
  std::function<ResumeKey()> loader;
  std::shared_ptr<const ResumeKey> key;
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

std::string canonical_fields(const ResumeState& s) {
  Canonical c;
  c.text(kSealDomain);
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

std::array<std::uint8_t, 32> digest_of(const ResumeState& state, std::string_view secret) {
  const std::string message = canonical_fields(state);
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
  return out;
}

}  // namespace

ResumeKey resume_key_in(const std::filesystem::path& file) {
  auto secret = read_or_make_secret(file, kResumeKeyBytes);
  if (!secret) return ResumeKey{{}, secret.error().message()};
  return ResumeKey{std::move(*secret), {}};
}

void install_resume_key_loader(std::function<ResumeKey()> loader) {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  slot.loader = std::move(loader);
  slot.key.reset();
}

std::shared_ptr<const ResumeKey> resume_key() {
  KeySlot& slot = key_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.key) {
    slot.key = std::make_shared<const ResumeKey>(
        slot.loader ? slot.loader() : ResumeKey{{}, "no key for resume states"});
  }
  return slot.key;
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
  const std::shared_ptr<const ResumeKey> key = resume_key();
  if (!key->secret.empty()) state.seal = seal_of(state, key->secret);
  return state;
}

std::optional<std::string> not_sealed_by_korvel(const ResumeState& saved) {
  const std::shared_ptr<const ResumeKey> key = resume_key();
  if (key->secret.empty()) return "cannot be checked: " + key->unusable;
  static const std::string kNotKorvels = "was not written by korvel";
  if (!saved.seal || !std::string_view(*saved.seal).starts_with(kSealPrefix)) return kNotKorvels;
  const auto claimed = from_hex(std::string_view(*saved.seal).substr(kSealPrefix.size()));
  const std::array<std::uint8_t, 32> digest = digest_of(saved, key->secret);
  if (!claimed || claimed->size() != digest.size() ||
      CRYPTO_memcmp(claimed->data(), digest.data(), digest.size()) != 0) {
    return kNotKorvels;
  }
  return std::nullopt;
}

}  // namespace korvel
