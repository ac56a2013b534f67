/*
 * Reads the operand with a small cursor parser and rebuilds a requirement text from the parts.
 * parse_pip_requirement first runs the grammar, which must use up the whole operand, and then
 * checks each clause's operator and version together. The readers report failure by an empty
 * optional or false, and the first failure ends the parse, so no reader has to recover. text() and
 * project_text() work from the stored parts alone, so blanks and parentheses in the operand leave
 * no trace.
 */
#include "package/pip_requirement.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "core/quoted_form.h"
#include "core/text.h"
#include "net/sites/pep440.h"

namespace korvel {
namespace {

// The suffixes pip reads as an archive (and uv, which adds ".tar.zst"): a
// requirement text ending so is taken for the path of a local file.
constexpr std::string_view kArchiveSuffixes[] = {".zip",    ".whl",    ".tar.gz", ".tgz",      ".tar",
                                                 ".tar.bz2", ".tbz",    ".tar.xz", ".txz",      ".tlz",
                                                 ".tar.lz",  ".tar.zst", ".tar.lzma"};

// Longest first, so that "===" is not read as "==" and "<=" not as "<".
constexpr std::string_view kOperators[] = {"===", "==", "!=", "<=", ">=", "~=", "<", ">"};

bool is_archive_name(std::string_view text) {
  return std::any_of(std::begin(kArchiveSuffixes), std::end(kArchiveSuffixes),
                     [&](std::string_view suffix) { return ends_with_ascii_ci(text, suffix); });
}

bool is_requirement_name_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool is_version_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '*' || c == '+' || c == '!' || c == '-' || c == '_';
}

// A cursor over the operand; every reader either consumes what it names or nothing.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  void blanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool take(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // `c` after any blanks, taken with them; else nothing taken.
  bool take_after_blanks(char c) {
    const std::size_t start = pos_;
    blanks();
    if (take(c)) return true;
    pos_ = start;
    return false;
  }
  template <class Pred>
  std::string_view run(Pred pred) {
    // May return an empty view, in which case nothing was consumed; callers test for that. The
    // view points into the operand, so whatever is kept must be copied into a string.
    const std::size_t start = pos_;
    while (pos_ < text_.size() && pred(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  std::optional<std::string> name() {
    const std::string_view word = run(is_requirement_name_char);
    // "foo-", "_foo" and "foo.zip" are refused whole rather than shortened to a part that would
    // read.
    if (word.empty() || !is_ascii_alnum(word.front()) || !is_ascii_alnum(word.back()) || is_archive_name(word)) return std::nullopt;
    return std::string(word);
  }
  std::optional<std::string> op() {
    for (std::string_view o : kOperators) {
      if (text_.substr(pos_).starts_with(o)) {
        pos_ += o.size();
        return std::string(o);
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// extra { "," extra } "]", the "[" already taken; blanks only around the commas.
bool read_extras(Reader& in, std::vector<std::string>& extras) {
  for (;;) {
    std::optional<std::string> extra = in.name();
    if (!extra) return false;
    extras.push_back(std::move(*extra));
    // When no comma follows, the cursor goes back before the blanks, so take(']') sees them: "[a ,
    // b]" reads as two extras, "[a ]" fails. After a comma a name must follow, which refuses
    // "[a,]".
    if (!in.take_after_blanks(',')) return in.take(']');
    in.blanks();
  }
}

// clause { "," clause }, blanks around operators and commas.
bool read_clauses(Reader& in, std::vector<VersionClause>& clauses) {
  // The body runs before the test, so at least one clause is needed. That is why "foo ", with a
  // trailing blank, and "foo ()" are both refused.
  do {
    in.blanks();
    std::optional<std::string> op = in.op();
    if (!op) return false;
    in.blanks();
    const std::string_view version = in.run(is_version_char);
    if (version.empty() || is_archive_name(version)) return false;
    clauses.push_back({std::move(*op), std::string(version)});
  } while (in.take_after_blanks(','));
  return true;
}

std::optional<PipRequirement> read_requirement(std::string_view operand) {
  Reader in(operand);
  PipRequirement req;
  std::optional<std::string> name = in.name();
  if (!name) return std::nullopt;
  req.name = std::move(*name);
  if (in.take('[') && !read_extras(in, req.extras)) return std::nullopt;
  // This return comes before any blank is skipped, as only a name with its extras may stand
  // without clauses. "foo [a]" gets past it and fails in read_clauses, where "[" is no operator.
  if (in.done()) return req;
  in.blanks();
  const bool parenthesised = in.take('(');
  if (!read_clauses(in, req.clauses)) return std::nullopt;
  if (parenthesised && !in.take_after_blanks(')')) return std::nullopt;
  // Whatever is left over refuses the operand, such as the "; ..." of an environment marker, an
  // unopened ")" or a trailing blank.
  if (!in.done()) return std::nullopt;
  return req;
}

}  // namespace

std::string PipRequirement::project_text() const {
  std::string out = name;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    out += fmt::format("{}{}{}", i == 0 ? "" : ",", clauses[i].op, clauses[i].version);
  }
  return out;
}

std::string PipRequirement::text() const {
  if (extras.empty()) return project_text();
  // The extras belong between the name and the clauses, so the name is cut off the front again:
  // "foo>=1" with extra "a" becomes "foo" + "[a]" + ">=1". This relies on project_text() starting
  // with the name.
  return fmt::format("{}[{}]{}", name, fmt::join(extras, ","), project_text().substr(name.size()));
}

Result<PipRequirement> parse_pip_requirement(std::string_view operand) {
  std::optional<PipRequirement> req = read_requirement(operand);
  if (!req) return Outcome::usage(fmt::format("invalid package name: {}", quoted_form(operand)));
  for (const VersionClause& clause : req->clauses) {
    // The grammar accepts any operator with any version characters, so "~=1" gets as far as this
    // and is refused here. The first bad clause is the one reported.
    if (!is_valid_specifier(clause.op, clause.version)) {
      return Outcome::usage(fmt::format("invalid version clause: {}", quoted_form(clause.op + clause.version)));
    }
  }
  return std::move(*req);
}

}  // namespace korvel
