#include "events/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/env_lookup.h"
#include "core/text.h"
#include "events/secret_registry.h"

namespace korvel {
namespace {

constexpr std::array<std::string_view, 8> kSensitiveKeyWords = {
    "secret", "token", "authorization", "password", "cookie", "api_key", "apikey", "credential"};

// Each pattern keeps group 1 and masks the rest of its match. Every match
// holds the pattern's word in some letter case; in ASCII text that is the word
// in ASCII letters (outside ASCII, Unicode case folding lets other characters
// stand for its letters: the Kelvin sign for "k", the long s for "s").
struct MaskRule {
  const char* pattern;
  std::string_view word;  // lower case
};
constexpr std::array<MaskRule, 3> kMaskRules = {{
    {R"((?i)(Bearer\s+)[A-Za-z0-9._\-+/=]+)", "bearer"},
    {R"((?i)(token[:=]\s*)[A-Za-z0-9._\-+/=]+)", "token"},
    {R"((?i)((?:set-)?cookie\s*[:=]\s*)[^\r\n]+)", "cookie"},
}};

// A compiled pattern shared by every thread; compiled once, never freed.
// \s means Unicode white space; texts that are not valid UTF-8 still match.
class MaskPattern {
 public:
  explicit MaskPattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                          nullptr);
    if (code_ == nullptr) {
      // A built-in pattern that does not compile would leave secrets unmasked.
      std::fprintf(stderr, "korvel: built-in mask pattern failed to compile: %s\n", pattern);
      std::abort();
    }
  }

  // Every leftmost non-overlapping match replaced by group 1 and the mask.
  std::string mask_all(std::string text) const {
    using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
    MatchData md(pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!md) return text;  // out of memory: nothing more can be done here
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::string out;
    std::size_t copied = 0;
    std::size_t offset = 0;
    bool matched = false;
    while (offset <= text.size()) {
      const int rc = pcre2_match(code_, subject, text.size(), offset, 0, md.get(), nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      if (ov[1] <= ov[0]) break;  // the patterns never match empty text
      out.append(text, copied, ov[0] - copied);
      if (rc > 1 && ov[2] != PCRE2_UNSET) out.append(text, ov[2], ov[3] - ov[2]);
      out.append(kRedactedMask);
      copied = offset = ov[1];
      matched = true;
    }
    if (!matched) return text;
    out.append(text, copied, std::string::npos);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// The compiled patterns, in the order of kMaskRules.
using MaskPatterns = std::array<const MaskPattern*, kMaskRules.size()>;
const MaskPatterns& mask_patterns() {
  static const MaskPatterns patterns = [] {
    MaskPatterns compiled{};
    for (std::size_t i = 0; i < kMaskRules.size(); ++i) compiled[i] = new MaskPattern(kMaskRules[i].pattern);
    return compiled;
  }();
  return patterns;
}

// Whether `text` holds `word` in any ASCII letter case. The word is lower
// case and starts with a letter: only the places of that letter are tried.
bool contains_ascii_ci(std::string_view text, std::string_view word) {
  for (const char first : {word[0], static_cast<char>(word[0] - ('a' - 'A'))}) {
    for (std::size_t at = text.find(first); at != std::string_view::npos; at = text.find(first, at + 1)) {
      if (iequals_ascii(text.substr(at, word.size()), word)) return true;
    }
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Every non-overlapping occurrence of the secret, left to right, masked.
void mask_literal(std::string& text, std::string_view secret) {
  std::size_t pos = text.find(secret);
  if (pos == std::string::npos) return;
  std::string out;
  std::size_t copied = 0;
  while (pos != std::string::npos) {
    out.append(text, copied, pos - copied);
    out.append(kRedactedMask);
    copied = pos + secret.size();
    pos = text.find(secret, copied);
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

}  // namespace

Redactor env_token_secrets(const EnvLookup& env) {
  Redactor r;
  for (std::string_view name : kTokenEnvVars) {
    std::optional<std::string> value = env.env_var(name);
    if (value && value->size() >= kMinSecretBytes) r.env_secrets.push_back(std::move(*value));
  }
  return r;
}

Redactor build_redactor(const std::vector<std::string>& registered, const EnvLookup& env) {
  Redactor r = env_token_secrets(env);
  r.registered_secrets = registered;
  return r;
}

Redactor current_redactor() {
  Redactor r = env_token_secrets(process_env());
  r.registered_secrets = registered_secrets_snapshot();
  return r;
}

bool is_sensitive_key(std::string_view key) {
  for (std::string_view word : kSensitiveKeyWords) {
    if (contains_ascii_ci(key, word)) return true;
  }
  return false;
}

std::string scrub_text(const Redactor& redactor, std::string_view text) {
  if (text.empty()) return {};
  std::string out(text);
  // A pattern whose word an ASCII text lacks cannot match it: its scan is skipped.
  const bool ascii = is_ascii(text);
  for (std::size_t i = 0; i < kMaskRules.size(); ++i) {
    if (ascii && !contains_ascii_ci(text, kMaskRules[i].word)) continue;
    out = mask_patterns()[i]->mask_all(std::move(out));
  }
  for (const auto* list : {&redactor.env_secrets, &redactor.registered_secrets}) {
    for (const std::string& secret : *list) {
      if (secret.size() >= kMinSecretBytes) mask_literal(out, secret);
    }
  }
  return out;
}

}  // namespace korvel
