/*
 * Matches a whole name against a wildcard pattern without backtracking. Both texts are decoded to
 * code points, tokenize turns the pattern into tokens with read_class handling the brackets, and
 * glob_match carries one row of reachable name positions from token to token. The work therefore
 * grows with the token count times the name length, however many stars there are.
 */
#include "net/sites/glob.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"

namespace korvel {
namespace {

enum class TokenType { Star, One, Class, Literal };

struct ClassItem {
  char32_t first = 0;
  char32_t last = 0;  // equal to first for a single member
};

struct GlobToken {
  explicit GlobToken(TokenType t, char32_t c = 0) : type(t), literal(c) {}

  TokenType type;
  char32_t literal;
  bool negated = false;
  std::vector<ClassItem> items;

  bool matches(char32_t c) const {
    switch (type) {
      // glob_match handles Star itself, so this case just completes the switch.
      case TokenType::Star:
        return true;
      case TokenType::One:
        return true;
      case TokenType::Literal:
        return c == literal;
      case TokenType::Class:
        break;
    }
    bool member = false;
    for (const ClassItem& item : items) member = member || (item.first <= c && c <= item.last);
    return member != negated;
  }
};

std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // utf8_next advances pos, and the fallback needs the byte it started at: 0xFF becomes
    // 0x1100FF.
    const std::size_t at = pos;
    std::optional<char32_t> c = utf8_next(text, pos);
    // An invalid byte stands for itself, outside the range of real characters.
    out.push_back(c ? *c : static_cast<char32_t>(0x110000 + static_cast<unsigned char>(text[at])));
  }
  return out;
}

// The class starting at p[i] == '['; nullopt when no "]" closes it.
std::optional<GlobToken> read_class(const std::u32string& p, std::size_t& i) {
  std::size_t j = i + 1;
  GlobToken token(TokenType::Class);
  if (j < p.size() && p[j] == U'!') {
    token.negated = true;
    ++j;
  }
  const std::size_t members_begin = j;
  if (j < p.size() && p[j] == U']') ++j;  // a "]" first is a member
  while (j < p.size() && p[j] != U']') ++j;
  if (j >= p.size()) return std::nullopt;
  const std::u32string_view members(p.data() + members_begin, j - members_begin);
  for (std::size_t k = 0; k < members.size(); ++k) {
    // A "-" forms a range when a member stands on both sides; "[a-]" holds "a" and "-", and
    // "[a-c-e]" holds a to c, "-" and "e".
    if (k + 2 < members.size() && members[k + 1] == U'-') {
      token.items.push_back({members[k], members[k + 2]});  // start above end: matches nothing
      k += 2;
    } else {
      token.items.push_back({members[k], members[k]});
    }
  }
  // i moves on success alone; after nullopt tokenize still finds it at the "[" and takes that as a
  // literal.
  i = j + 1;
  return token;
}

std::vector<GlobToken> tokenize(const std::u32string& p) {
  std::vector<GlobToken> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == U'*') {
      tokens.emplace_back(TokenType::Star);
      ++i;
    } else if (p[i] == U'?') {
      tokens.emplace_back(TokenType::One);
      ++i;
    } else if (p[i] == U'[') {
      if (std::optional<GlobToken> cls = read_class(p, i)) {
        tokens.push_back(std::move(*cls));
      } else {
        tokens.emplace_back(TokenType::Literal, p[i++]);
      }
    } else {
      tokens.emplace_back(TokenType::Literal, p[i++]);
    }
  }
  return tokens;
}

}  // namespace

bool glob_match(std::string_view name_text, std::string_view pattern_text) {
  const std::u32string name = decode(name_text);
  const std::vector<GlobToken> tokens = tokenize(decode(pattern_text));
  const std::size_t n = name.size();
  // reachable[i]: the tokens so far can cover exactly the first i characters.
  std::vector<char> reachable(n + 1, 0);
  reachable[0] = 1;
  for (const GlobToken& token : tokens) {
    std::vector<char> next(n + 1, 0);
    if (token.type == TokenType::Star) {
      // Star covers nothing (reachable[i]) or one character more (next[i - 1]), which needs i to
      // ascend. For "a*" on "abc" the row goes 1000, 0100, 0111, and the last cell set means a
      // match.
      for (std::size_t i = 0; i <= n; ++i) next[i] = reachable[i] || (i > 0 && next[i - 1]);
    } else {
      // next[0] stays 0, because such a token uses up exactly one character.
      for (std::size_t i = 1; i <= n; ++i) next[i] = reachable[i - 1] && token.matches(name[i - 1]);
    }
    reachable = std::move(next);
  }
  return reachable[n] != 0;
}

}  // namespace korvel
