#include "postproc/sevenzip.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/quoted_form.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/file_ops.h"
#include "postproc/archive_paths.h"
#include "postproc/extraction_room.h"
#include "postproc/link_snapshot.h"
#include "postproc/member_extents.h"
#include "postproc/size_watch.h"
#include "postproc/staging_dir.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kToolNames = {"7z", "7zz", "p7zip"};

// The listing lines that give a link's target: "SymLink", and the "Symbolic
// Link" and "Hard Link" that 7-Zip prints for tar content (a link in a 7z or
// zip archive shows only in its attributes, its target being its data). Every
// target is resolved from the destination, under the one name "symlink".
struct LinkLine {
  std::string_view prefix;
  bool hard;
};
constexpr std::array<LinkLine, 3> kLinkLines = {{
    {"SymLink = ", false},
    {"Symbolic Link = ", false},
    {"Hard Link = ", true},
}};

// The line that opens the list of items after the archive's own lines, and
// the line that gives an item's size.
constexpr std::string_view kItemsStart = "----------";
constexpr std::string_view kSizeLine = "Size = ";
// Whether an item is a directory: "Folder = +" (zip and tar content), or a
// "D" among the attribute letters before the mode ("Attributes = D
// drwxr-xr-x" in a 7z archive). The item's last such line counts: one that
// comes earlier belongs to a name that carries a line break.
constexpr std::string_view kFolderLine = "Folder = ";
constexpr std::string_view kAttributesLine = "Attributes = ";

std::optional<bool> lists_a_directory(std::string_view line) {
  if (line.starts_with(kFolderLine)) return line.substr(kFolderLine.size()) == "+";
  if (!line.starts_with(kAttributesLine)) return std::nullopt;
  const std::string_view attributes = line.substr(kAttributesLine.size());
  return attributes.substr(0, attributes.find(' ')).find('D') != std::string_view::npos;
}

// A size as the listing writes it: decimal digits only.
std::optional<std::uint64_t> decimal_size(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Outcome as_io(const Outcome& start_failure) {
  return Outcome::io(std::make_error_code(std::errc::no_such_file_or_directory), start_failure.message());
}

std::optional<std::string> first_tool_that_starts(ProcessRunner& runner) {
  for (std::string_view name : kToolNames) {
    if (runner.run_process(CommandSpec{std::string(name), {"--help"}, {}, std::nullopt})) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

// "-spd": the archive's name is taken literally, never as a wildcard that
// would bring in its neighbours.
CommandSpec listing_command(const std::string& tool, const fs::path& archive) {
  return CommandSpec{tool, {"l", "-slt", "-spd", archive.string()}, {}, std::nullopt};
}

// The extraction, given the archive and where it writes by absolute paths:
// the tool runs where korvel runs, and reads every variable as the user set
// it. 7-Zip puts the archive's name in place of each '*' of the "-o" path;
// a directory whose path holds one is handed to it open, as its descriptor
// kChildInheritedFd, and named through /proc/self/fd.
struct Extraction {
  CommandSpec spec;
  UniqueFd dir;  // open when the tool is handed the directory itself
};

Result<Extraction> extraction_command(const std::string& tool, const fs::path& archive, const fs::path& dest) {
  std::error_code ec;
  const fs::path out = fs::absolute(dest, ec);
  const fs::path from = ec ? fs::path() : fs::absolute(archive, ec);
  if (ec) return Outcome::io(ec, "cannot extract into " + quoted_form(utf8_lossy(dest.string())) + ": " + ec.message());
  Extraction run{CommandSpec{tool, {"x", "", "-spd", "-y", from.string()}, {}, std::nullopt}, {}};
  std::string& out_arg = run.spec.args[1];
  if (out.string().find('*') == std::string::npos) {
    out_arg = "-o" + out.string();
    return run;
  }
  run.dir = UniqueFd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run.dir.valid()) {
    const std::error_code err(errno, std::system_category());
    return Outcome::io(err, "cannot extract into " + quoted_form(utf8_lossy(out.string())) + ": " + err.message());
  }
  out_arg = "-o/proc/self/fd/" + std::to_string(kChildInheritedFd);
  return run;
}

// Writes one line of the tool's output to our standard error, escaped: the
// member names it repeats come from the archive and must not steer the terminal.
void relay_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string shown = control_escaped(line) + "\n";
  for (std::size_t off = 0; off < shown.size();) {
    const ssize_t n = ::write(STDERR_FILENO, shown.data() + off, shown.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // our standard error is gone: the chatter is dropped
    off += static_cast<std::size_t>(n);
  }
}

// The tool's own account of a failure, from its lines: every line it marks
// as an error ("ERROR: ...", "Open ERROR: ...") without the mark, and every
// line listed under its "ERRORS:" heading ("Unexpected end of archive"),
// escaped, in order, joined by "; ". A marked line that names nothing but
// the archive ("ERROR: a.7z : a.7z") is left out; so is any line past the
// first kMaxLines or kMaxBytes.
class ToolErrors {
 public:
  explicit ToolErrors(const fs::path& archive)
      : archive_(utf8_lossy(archive.string())), name_(utf8_lossy(archive.filename().string())) {}

  void add(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view text = trim_unicode(line);
    if (text.empty()) {
      in_list_ = false;
      return;
    }
    if (text == kListHeading) {
      in_list_ = true;
      return;
    }
    const std::size_t mark = text.find(kMark);
    if (mark != std::string_view::npos && (mark == 0 || text.substr(0, mark) == "Open ")) {
      const std::string_view said = trim_unicode(text.substr(mark + kMark.size()));
      if (!names_only_the_archive(said)) keep(said);
    } else if (in_list_) {
      keep(text);
    }
  }
  std::optional<std::string> text() const {
    if (lines_.empty()) return std::nullopt;
    return lines_;
  }

 private:
  static constexpr std::string_view kMark = "ERROR:";
  static constexpr std::string_view kListHeading = "ERRORS:";
  static constexpr std::size_t kMaxLines = 8;
  static constexpr std::size_t kMaxBytes = 1024;

  bool names_only_the_archive(std::string_view said) const {
    for (std::size_t start = 0; start <= said.size();) {
      std::size_t end = said.find(" : ", start);
      if (end == std::string_view::npos) end = said.size();
      const std::string_view part = trim_unicode(said.substr(start, end - start));
      if (part != archive_ && part != name_) return false;
      start = end + 3;
    }
    return true;
  }
  void keep(std::string_view said) {
    if (said.empty() || kept_ == kMaxLines) return;
    std::string shown = control_escaped(said);
    const std::size_t room = kMaxBytes - std::min(kMaxBytes, lines_.size() + (lines_.empty() ? 0 : 2));
    if (room == 0) return;
    if (shown.size() > room) {
      std::size_t cut = 0;
      for (std::size_t next = 0; next < shown.size();) {
        utf8_next(shown, next);
        if (next > room) break;
        cut = next;
      }
      shown.resize(cut);
    }
    if (!lines_.empty()) lines_ += "; ";
    lines_ += shown;
    ++kept_;
  }

  std::string archive_;
  std::string name_;
  std::string lines_;
  std::size_t kept_ = 0;
  bool in_list_ = false;
};

// Calls the check while the tool runs, at least every kCheckEvery, and less
// often when a check itself takes long: at most a tenth of the time goes to it.
class Checker {
 public:
  explicit Checker(const std::function<void()>& check) : check_(check), due_(Clock::now()) {}
  // Runs the check when due; the milliseconds until the next one.
  int run_when_due() {
    auto now = Clock::now();
    if (now >= due_) {
      check_();
      const auto after = Clock::now();
      due_ = after + std::max<Clock::duration>(kCheckEvery, 10 * (after - now));
      now = after;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due_ - now).count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCheckEvery{100};
  const std::function<void()>& check_;
  Clock::time_point due_;
};

// Passes the tool's output and error on line by line until both end, and gives
// the first error line among them; `check` runs meanwhile (see Checker).
std::optional<std::string> relay_output(ChildProcess& child, const fs::path& archive,
                                        const std::function<void()>& check) {
  ToolErrors errors(archive);
  auto pass_on = [&](std::string_view line) {
    errors.add(line);
    relay_line(line);
  };
  Checker checker(check);
  std::string pending[2];
  char buf[16 * 1024];
  while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    if (::poll(fds, 2, checker.run_when_due()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::string& text = pending[i];
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        pass_on(std::string_view(text).substr(start, nl - start));
      }
      text.erase(0, start);
      if (n > 0) continue;
      if (!text.empty()) pass_on(text);
      text.clear();
      i == 0 ? child.close_stdout() : child.close_stderr();
    }
  }
  return errors.text();
}

struct ToolRun {
  int status = 0;
  std::optional<std::string> error;  // the tool's first error line
};

// Runs the extraction with the tool's chatter, escaped, on our standard error;
// the tool is stopped as soon as a member's file grows past its listed size.
Result<ToolRun> run_extraction(const std::string& tool, const fs::path& archive, const fs::path& dest,
                               const SizeWatch& watch) {
  Result<Extraction> extraction = extraction_command(tool, archive, dest);
  if (!extraction) return std::move(extraction).error();
  std::error_code ec;
  auto child = ChildProcess::spawn(extraction->spec,
                                   ChildSetup{.in = ChildStdin::Closed,
                                              .err = ChildStderr::Pipe,
                                              .out = ChildStdout::Pipe,
                                              .inherited_fd = extraction->dir.get()},
                                   ec);
  extraction->dir.close();
  if (!child) return Outcome::io(ec, "cannot start " + tool + ": " + ec.message());
  bool stopped = false;
  const std::function<void()> check = [&] {
    if (!stopped && !watch.overruns().empty()) {
      child->kill();
      stopped = true;
    }
  };
  std::optional<std::string> error = relay_output(*child, archive, check);
  return ToolRun{child->wait(), std::move(error)};
}

std::vector<RunPath> run_paths(const std::vector<ListedMember>& members) {
  std::vector<RunPath> paths;
  // a 7z member's link shows only in its attributes
  for (const ListedMember& m : members) paths.push_back({m.out, true});
  return paths;
}

// Counts the listed sizes against the room left where the members land, and
// gives what each listed path may hold: the largest size listed for it.
Result<std::vector<SizeWatch::Bound>> bound_members(const std::vector<ListedMember>& members,
                                                    const fs::path& destination) {
  ExtractionRoom room(destination);
  std::map<fs::path, SizeWatch::Bound> by_path;
  for (const ListedMember& m : members) {
    if (!m.size) continue;
    if (Status ok = room.claim(m.name, *m.size, m.out); !ok) return std::move(ok).error();
    auto [it, fresh] = by_path.try_emplace(m.out, SizeWatch::Bound{m.out, m.name, *m.size});
    if (!fresh && *m.size > it->second.size) it->second = SizeWatch::Bound{m.out, m.name, *m.size};
  }
  std::vector<SizeWatch::Bound> bounds;
  for (auto& [path, bound] : by_path) bounds.push_back(std::move(bound));
  return bounds;
}

// Why a listing failed, as far as the tool says: it asks for the password of
// an archive whose names are encrypted (and gets none: it reads nothing of
// ours), or it names an error.
std::string listing_failure(const CommandOutput& listing, const fs::path& archive) {
  for (const std::string* text : {&listing.stdout_text, &listing.stderr_text}) {
    if (text->find("Enter password") != std::string::npos) return "its names are encrypted";
  }
  ToolErrors errors(archive);
  for (const std::string* text : {&listing.stdout_text, &listing.stderr_text}) {
    for (std::size_t start = 0; start < text->size();) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      errors.add(std::string_view(*text).substr(start, end - start));
      start = end + 1;
    }
    errors.add("");  // a list ends with its stream
  }
  return errors.text().value_or("exit status " + std::to_string(listing.exit_code));
}

// Whether the technical listing shows an encrypted member ("Encrypted = +").
bool lists_encrypted_member(std::string_view listing) {
  for (std::size_t at = 0; (at = listing.find("Encrypted = +", at)) != std::string_view::npos; ++at) {
    if (at == 0 || listing[at - 1] == '\n') return true;
  }
  return false;
}

Outcome tool_failure(std::string_view what, const fs::path& archive, std::string_view why) {
  return Outcome::failure("7-Zip cannot " + std::string(what) + " " +
                          quoted_form(utf8_lossy(archive.string())) + ": " + std::string(why));
}

using DirKey = std::pair<dev_t, ino_t>;

Status walk(const fs::path& dir, std::vector<fs::path>& out, std::set<DirKey>& seen) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Outcome::io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Outcome::io(ec);
    const fs::path path = dir / it->path().filename();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.push_back(path);
      continue;
    }
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    if (Status ok = walk(path, out, seen); !ok) return ok;
  }
  if (ec) return Outcome::io(ec);
  return {};
}

}  // namespace

Result<std::vector<ListedMember>> check_7z_listing(std::string_view listing, const fs::path& archive,
                                                   const fs::path& destination) {
  std::vector<ListedMember> members;
  const std::string archive_text = utf8_lossy(archive.string());
  const std::string archive_name = utf8_lossy(archive.filename().string());
  bool in_items = false;               // past the line that opens the list of items
  std::optional<std::size_t> current;  // the member whose lines these are
  std::vector<std::size_t> items;      // the members listed among the items
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line == kItemsStart) {
      in_items = in_items || !line.empty();
      current.reset();
      continue;
    }
    if (line.starts_with("Path = ")) {
      current.reset();
      const std::string_view value = trim_unicode(line.substr(7));
      if (value.empty() || value == archive_text || value == archive_name) continue;
      auto ok = check_member_name(value, destination);
      if (!ok) return std::move(ok).error();
      // Where 7-Zip writes it: a backslash is a character of the name.
      auto out = member_output_path(value, destination, NameSeparators::SlashOnly);
      if (!out) return std::move(out).error();
      members.push_back({std::string(value), std::move(*out), std::nullopt});
      current = members.size() - 1;
      if (in_items) items.push_back(*current);
      continue;
    }
    if (const std::optional<bool> directory = lists_a_directory(line); current && directory) {
      members[*current].directory = *directory;
      continue;
    }
    if (in_items && line.starts_with(kSizeLine)) {
      if (!current) return Outcome::verification_failed("7-Zip lists an archive member without a name");
      // A size line met twice for one member (a name that carries a line
      // break) counts with its largest value.
      if (auto size = decimal_size(trim_unicode(line.substr(kSizeLine.size())))) {
        std::optional<std::uint64_t>& listed = members[*current].size;
        listed = std::max(listed.value_or(0), *size);
      }
      continue;
    }
    for (const LinkLine& link : kLinkLines) {
      if (!line.starts_with(link.prefix)) continue;
      const std::string_view target = trim_unicode(line.substr(link.prefix.size()));
      if (target.empty()) continue;
      if (Status ok = check_link_target("symlink", target, destination, link.hard); !ok) return std::move(ok).error();
    }
  }
  for (const std::size_t i : items) {
    if (!members[i].size) {
      return Outcome::verification_failed("7-Zip lists no size for archive member " + control_escaped(members[i].name));
    }
  }
  return members;
}

Status collect_extracted_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::set<DirKey> seen;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
  return walk(dir, out, seen);
}

namespace {

// Where the tool writes a member stored as `name` when it extracts into
// `dir`, a new directory where nothing stands: the name's segments between
// slashes (a backslash is a character of the name), "." and empty ones left
// out.
fs::path stored_path(const fs::path& dir, std::string_view name) {
  fs::path out = dir;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") out /= fs::path(std::string(segment));
    start = end + 1;
  }
  return out;
}

// The members written under a changed name, where they land, in the
// listing's (the archive's) order, each name once.
std::vector<RenamedMember> renamed_members(const std::vector<ListedMember>& members) {
  std::vector<RenamedMember> renamed;
  std::set<std::string_view> noted;
  for (const ListedMember& m : members) {
    if (member_name_disowned(m.name, NameSeparators::SlashOnly) && noted.insert(m.name).second) {
      renamed.push_back({m.name, m.out});
    }
  }
  return renamed;
}

// Two members whose names differ but are written as one ("a.krv.part" and
// "a_krv.part") would lose the first: the archive is refused, as on the zip
// and tar roads. Two directories merge and lose nothing.
Status check_written_apart(const std::vector<ListedMember>& members) {
  std::map<fs::path, const ListedMember*> written;
  for (const ListedMember& m : members) {
    const auto [at, fresh] = written.try_emplace(m.out, &m);
    if (fresh || at->second->name == m.name || (m.directory && at->second->directory)) continue;
    return members_written_as_one(at->second->name, m.name);
  }
  return {};
}

}  // namespace

Result<ExtractOutcome> extract_7z(const fs::path& archive, const fs::path& destination) {
  SystemProcessRunner runner;
  const auto tool = first_tool_that_starts(runner);
  if (!tool) return ExtractOutcome{};
  auto listing = runner.run_process(listing_command(*tool, archive));
  if (!listing) return as_io(listing.error());
  if (listing->exit_code != 0) return tool_failure("list", archive, listing_failure(*listing, archive));
  auto members = check_7z_listing(listing->stdout_text, archive, destination);
  if (!members) return std::move(members).error();
  // It would ask for a password, which nobody gives it.
  if (lists_encrypted_member(listing->stdout_text))
    return tool_failure("extract", archive, "its members are encrypted");
  // The tool writes the names stored: members of which a name is written
  // otherwise are extracted into a private directory and moved from there.
  std::vector<RenamedMember> renamed = renamed_members(*members);
  std::optional<StagingDir> staging;
  if (!renamed.empty()) {
    if (Status apart = check_written_apart(*members); !apart) return std::move(apart).error();
    auto made = StagingDir::make(destination);
    if (!made) return std::move(made).error();
    staging.emplace(std::move(*made));
    for (ListedMember& m : *members) m.out = stored_path(staging->path(), m.name);
  }
  const fs::path run_dir = staging ? staging->path() : destination;
  auto bounds = bound_members(*members, run_dir);
  if (!bounds) return std::move(bounds).error();
  // The listing cannot show every link (a 7z archive stores a link's target
  // as its data), so the links the tool made at the listed paths are checked
  // once it has run.
  const LinkSnapshot before = LinkSnapshot::take(run_dir, run_paths(*members));
  const SizeWatch watch(std::move(*bounds));
  auto run = run_extraction(*tool, archive, run_dir, watch);
  if (!run) return std::move(run).error();
  if (Status links = before.remove_new_escapes(); !links) return std::move(links).error();
  if (const auto overrun = watch.overruns(); !overrun.empty()) {
    watch.remove(overrun);
    const SizeWatch::Bound& first = watch.bound(overrun.front());
    return past_stated_length(first.member, first.size);
  }
  if (run->status != 0)
    return tool_failure("extract", archive, run->error.value_or("exit status " + std::to_string(run->status)));
  ExtractOutcome outcome{true, {}};
  outcome.renamed = std::move(renamed);
  if (staging) {
    if (Status moved = staging->move_into(destination); !moved) return std::move(moved).error();
  }
  staging.reset();
  if (Status ok = collect_extracted_files(destination, outcome.files); !ok) return std::move(ok).error();
  return outcome;
}

}  // namespace korvel
