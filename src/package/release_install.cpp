/*
 * Installs one program from a GitHub release into the user's bin directory. install_release_tool
 * drives it: the target is checked and normalised, resolved to assets for this host, and the first
 * asset with a URL is downloaded into a temporary directory. install_from then unpacks the
 * archive, picks a file that can start on this machine, and place_tool writes its bytes under the
 * bin directory. Each step returns a Result or Status, and the first failure ends the run. Nothing
 * is written to the bin directory before a candidate has passed program_fit.
 */
#include "package/release_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/filename.h"
#include "core/paths.h"
#include "core/quoted_form.h"
#include "core/text.h"
#include "engine/checksum.h"
#include "engine/download.h"
#include "engine/probe.h"
#include "net/client.h"
#include "net/sites/github.h"
#include "net/sites/github_ref.h"
#include "core/url.h"
#include "platform/elf_identity.h"
#include "platform/elf_loading.h"
#include "platform/file_ops.h"
#include "platform/host_platform.h"
#include "platform/program_interpreter.h"
#include "platform/temp_dir.h"
#include "postproc/archive_extract.h"

namespace korvel {
namespace {

constexpr std::string_view kDefaultAssetName = "release-asset";
constexpr std::string_view kGithubWebHost = "github.com";
// Used both to ask for the transfer options and as the request's connection count, so that the
// options fit the number of connections opened.
constexpr std::uint32_t kInstallConnections = 16;

bool is_repo_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.string()); }

// Whether a segment of the target's path (before any "?" or "#"; segments end
// at "/", "\\" and the ":" of a prefix) is "." or "..", its dots written
// plainly or as "%2e": a URL would climb out of the repository it names.
bool has_dot_segment(std::string_view target) {
  // Only the path can climb, so "?" and "#" end the check; with neither present, npos keeps the
  // whole target.
  target = target.substr(0, target.find_first_of("?#"));
  std::string segment;
  const auto is_dots = [&segment] { return segment == "." || segment == ".."; };
  // The loop goes one step past the end so that the last segment is tested too; the size test
  // stands first in the condition because target[size] must not be read. In "gh:a/%2E." the final
  // segment collects "." twice and is found.
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i == target.size() || target[i] == '/' || target[i] == '\\' || target[i] == ':') {
      if (is_dots()) return true;
      segment.clear();
    } else if (target[i] == '%' && i + 2 < target.size() && target[i + 1] == '2' &&
               (target[i + 2] == 'e' || target[i + 2] == 'E')) {
      segment.push_back('.');
      i += 2;
    } else {
      segment.push_back(target[i]);
    }
  }
  return false;
}

std::string repository_name(const std::string& reference) {
  return std::visit(
      [](const auto& ref) -> std::string {
        using T = std::decay_t<decltype(ref)>;
        // Gists and other references name no repository. The empty text makes
        // pick_installed_binary look for "gh" alone. A new alternative without a `repo` member has
        // to be added to this test, or the other branch will not compile.
        if constexpr (std::is_same_v<T, GithubRef::Gist> || std::is_same_v<T, GithubRef::Other>) {
          return {};
        } else {
          return ref.repo;
        }
      },
      parse_github_url(reference).value);
}

// Both parameters are references held across a co_await, so the caller must keep them alive;
// install_release_tool does, as they live in its own coroutine frame.
Task<Result<std::vector<ResolvedTarget>>> resolve_release(const InstallContext& ctx, const std::string& reference) {
  Result<HttpClients> clients = build_http_clients(standard_http_settings(std::nullopt, ctx.doh_endpoint));
  if (!clients) co_return std::move(clients).error();
  const HostPlatform host = host_platform();
  GithubResolver resolver;
  resolver.fetcher = make_site_fetcher(std::move(clients).value());
  resolver.token_provider = token_provider_from_env();
  // Operating system, processor and C library all go to the resolver, so that the asset can be
  // chosen for the machine korvel runs on.
  resolver.os = host.os;
  resolver.arm64 = host.arm64();
  resolver.libc = host.libc;
  resolver.hosts.api_base = ctx.github_api_base;
  ResolverSettings settings;
  settings.doh_endpoint = ctx.doh_endpoint;
  settings.request_timeout = std::chrono::seconds(15);
  co_return co_await resolve_github(resolver, reference, std::move(settings));
}

// The engine request for the asset inside the temporary directory.
Result<DownloadRequest> asset_request(const InstallContext& ctx, const ResolvedTarget& asset, const ParsedUrl& url,
                                      const std::filesystem::path& temp_dir) {
  DownloadRequest request = default_download_request();
  request.url = url.text;
  // The name comes from the release, so it goes through sanitize_filename before the join: with
  // "/", an absolute path on the right would replace temp_dir altogether.
  request.dest = temp_dir / sanitize_filename(asset.filename.value_or(std::string(kDefaultAssetName)));
  request.headers = build_header_map(std::map<std::string, std::string>(asset.headers.begin(), asset.headers.end()));
  if (asset.digest) {
    request.expected_checksum = parse_checksum_spec(*asset.digest);
    // A digest that is given but cannot be read ends the install here; going on would download the
    // asset with no checksum to compare. An asset without a digest sets no expected checksum.
    if (!request.expected_checksum) {
      return Outcome::verification_failed(
          fmt::format("release asset digest is not a valid checksum: {}", *asset.digest));
    }
  }
  const std::string host = url.has_host() ? url.host : std::string(kGithubWebHost);
  if (ctx.options_provider) request.transfer_options = ctx.options_provider(host, kInstallConnections);
  request.connections = kInstallConnections;
  return request;
}

Task<Status> download_asset(const InstallContext& ctx, DownloadRequest request, const std::string& url) {
  const EngineTiming timing{};
  // The probe comes first because the progress sink is made with the size it found, and
  // run_download then takes over the probed state.
  Result<ProbedDownload> probed = co_await probe_target(request, timing);
  if (!probed) co_return std::move(probed).error();
  const std::string title = utf8_lossy(request.dest.filename().string());
  std::unique_ptr<ProgressSink> sink =
      ctx.sink_factory ? ctx.sink_factory(title, probed->probe.size) : silent_progress_sink();
  Result<DownloadOutcome> outcome = co_await run_download(std::move(probed).value(), timing, *sink);
  if (!outcome) co_return std::move(outcome).error();
  // A transfer can fail in two ways: as an error instead of an outcome, handled above, or as an
  // outcome whose ok is false, which still has to become an error here.
  if (!outcome->ok) co_return install_download_failure(*outcome, url);
  co_return Status{};
}

// Extraction, the choice of the executable and its placement.
Result<std::filesystem::path> install_from(const InstallContext& ctx, const std::filesystem::path& archive,
                                           const std::filesystem::path& temp_dir, const std::string& reference) {
  Result<ExtractOutcome> extracted = extract_archive(archive, temp_dir / "extracted", false);
  if (!extracted) return std::move(extracted).error();
  // extract_archive can return without an error and still have unpacked nothing; that case is
  // reported as an unsupported format.
  if (!extracted->extracted) {
    return Outcome::failure(fmt::format("unsupported release archive format: {}", path_text(archive)));
  }
  const std::string repo = repository_name(reference);
  std::optional<std::filesystem::path> chosen = pick_installed_binary(extracted->files, repo, extracted->executables);
  if (!chosen) {
    std::vector<std::string> names;
    for (const auto& f : extracted->files) names.push_back(path_text(f));
    return Outcome::failure(fmt::format("no installable binary in {} archive (expected gh or {}); candidates: {}",
                                        path_text(archive), repo, fmt::join(names, ", ")));
  }
  const std::filesystem::path tool_dir = expand_user_path(ctx.bin_dir);
  std::error_code ec;
  std::filesystem::create_directories(tool_dir, ec);
  // The error code is tested, not the return value, since create_directories also returns false
  // when the directory already exists.
  if (ec) return Outcome::failure(fmt::format("cannot create bin dir {}: {}", path_text(tool_dir), ec.message()));
  return place_tool(*chosen, tool_dir);
}

}  // namespace

Outcome install_download_failure(const DownloadOutcome& outcome, const std::string& url) {
  std::string text = outcome.error.value_or(fmt::format("download failed for {}", url));
  // The engine's text is already an outcome's text form, its kind's words in
  // front ("verification failed: ..."); the outcome made here says them once.
  const auto of_kind = [&text](Outcome (*make)(std::string)) {
    // Making an outcome from an empty message yields just the words of its kind. With
    // "verification failed: bad digest" and exit code 3, that front part is erased and the new
    // outcome adds it back once.
    const std::string kind_words = make("").text();
    if (text.starts_with(kind_words)) text.erase(0, kind_words.size());
    return make(std::move(text));
  };
  // The codes with a kind of their own keep it, so that a failed check or an interrupt does not
  // turn into a plain failure. The default passes the text on unstripped.
  switch (outcome.exit_code) {
    case 130: return of_kind(&Outcome::interrupted);
    case 4: return of_kind(&Outcome::missing_dependency);
    case 3: return of_kind(&Outcome::verification_failed);
    default: return Outcome::failure(std::move(text));
  }
}

std::string normalize_install_target(std::string_view target) {
  const std::string trimmed(trim_unicode(target));
  if (trimmed.empty()) return trimmed;
  if (starts_with_ascii_ci(trimmed, "gh:") || starts_with_ascii_ci(trimmed, "github:") ||
      trimmed.find("://") != std::string::npos) {
    return trimmed;
  }
  const std::size_t slash = trimmed.find('/');
  // Exactly one slash makes the short form: "cli/cli" becomes "gh:cli/cli". "a/b/c", "owner/" and
  // names with a dot, which is_repo_word refuses, come back trimmed but otherwise as typed.
  if (slash != std::string::npos && trimmed.find('/', slash + 1) == std::string::npos) {
    const std::string_view owner = std::string_view(trimmed).substr(0, slash);
    const std::string_view repo = std::string_view(trimmed).substr(slash + 1);
    if (is_repo_word(owner) && is_repo_word(repo)) return fmt::format("gh:{}/{}", owner, repo);
  }
  return trimmed;
}

ProgramFit program_fit(const std::filesystem::path& file, const std::optional<ElfIdentity>& here,
                       bool stored_executable) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(file, ec);
  // status follows symbolic links, so a link counts as what it points to; a dangling link or a
  // directory is no candidate.
  if (ec || !std::filesystem::is_regular_file(st)) return ProgramFit::none;
  // An ELF file is this machine's program or none at all: another processor's,
  // one cut short or one whose loader is not here would install and then
  // fail to start, whatever its mode.
  if (const std::optional<ElfIdentity> elf = read_elf_identity(file)) {
    // All three must hold: this process's own identity is known, the file's identity matches it,
    // and its loader is present. Without an own identity no ELF file is accepted.
    return here && runs_here(*elf, *here) && elf_starts_here(file) ? ProgramFit::native : ProgramFit::none;
  }
  constexpr auto kAnyExec = std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                            std::filesystem::perms::others_exec;
  // The mode recorded in the archive counts as well as the mode on disk, so a script still
  // qualifies when extraction did not set its execute bit.
  const bool exec_bit = stored_executable || (st.permissions() & kAnyExec) != std::filesystem::perms::none;
  if (!exec_bit) return ProgramFit::none;
  // A script whose interpreter cannot be started here, or whose env finds no
  // program of the name it gives, would fail the same way.
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset, and a null pointer must not be made into a string; the
  // empty text stands in for it.
  return script_starts_here(file, path ? path : "") ? ProgramFit::executable : ProgramFit::none;
}

std::optional<std::filesystem::path> pick_installed_binary(const std::vector<std::filesystem::path>& files,
                                                           std::string_view repo,
                                                           const std::vector<std::filesystem::path>& executables) {
  // Order matters here: "gh" is searched before the repository's name, and on equal fit the
  // earlier find stays.
  std::vector<std::string_view> wanted{"gh"};
  if (!repo.empty()) wanted.push_back(repo);
  const std::optional<ElfIdentity> here = own_elf_identity();
  std::optional<std::filesystem::path> best;
  ProgramFit best_fit = ProgramFit::none;
  for (std::string_view name : wanted) {
    for (const auto& f : files) {
      // The whole file name must match, case included: for repository "tool", "bin/tool" is
      // considered, but "tool.1" and "tool-linux" are not.
      if (f.filename().string() != name) continue;
      const bool stored = std::find(executables.begin(), executables.end(), f) != executables.end();
      const ProgramFit fit = program_fit(f, here, stored);
      // Strictly greater, so a file of fit none cannot become the choice, and a better fit found
      // later replaces a weaker one. The ranking is the order in which ProgramFit declares its
      // values, so reordering them changes the pick.
      if (fit > best_fit) {
        best = f;
        best_fit = fit;
      }
    }
  }
  return best;
}

Result<std::filesystem::path> place_tool(const std::filesystem::path& chosen, const std::filesystem::path& tool_dir) {
  const std::filesystem::path target = tool_dir / chosen.filename();
  const auto failed = [&](const Outcome& why) {
    return Outcome::failure(fmt::format("cannot install binary to {}: {}", path_text(target), why.message()));
  };
  // The limit is the largest size_t, so size alone does not refuse a program; the whole file is
  // held in memory until it is written.
  auto bytes = read_regular_file(chosen, std::numeric_limits<std::size_t>::max());
  if (!bytes) return failed(bytes.error());
  // A new staging file under a name nobody can foresee, made executable and
  // moved into place through its descriptor.
  const std::string prefix = fmt::format(".{}.krv-install-", chosen.filename().string());
  // Must use the same prefix and "-" as the staging name below. For "gh" and process 4242 that
  // name starts ".gh.krv-install-4242-", which lets a leftover be traced to the process that made
  // it.
  remove_leftovers_of_gone_processes(tool_dir, prefix, '-');
  const TempName staging{tool_dir / fmt::format("{}{}-", prefix, ::getpid()), ""};
  // The staging name is in tool_dir itself, since a rename is atomic only within one file system.
  // Mode 0755 is set here whatever mode the unpacked file had.
  if (Status placed = write_file_atomically(target, *bytes, staging, Durability::Flushed, 0755); !placed) {
    return failed(placed.error());
  }
  return target;
}

// The parameters are taken by value because the coroutine may outlive the caller's arguments; the
// helpers it awaits hold references to these copies.
Task<Result<std::filesystem::path>> install_release_tool(std::string target, InstallContext ctx) {
  // Tested on the typed target before anything is resolved, so a refused one causes no network
  // request.
  if (has_dot_segment(trim_unicode(target))) {
    co_return Outcome::usage(fmt::format("invalid install target: {}", quoted_form(target)));
  }
  const std::string reference = normalize_install_target(target);
  Result<std::vector<ResolvedTarget>> assets = co_await resolve_release(ctx, reference);
  if (!assets) co_return std::move(assets).error();
  const ResolvedTarget* asset = nullptr;
  for (const ResolvedTarget& a : *assets) {
    if (!trim_unicode(a.url).empty()) {
      // Points into `assets`, which stays in this frame, unchanged, until the install is done.
      asset = &a;
      break;
    }
  }
  if (!asset) co_return Outcome::failure(fmt::format("no downloadable release asset for {}", target));
  UrlParse parsed = parse_absolute_url(asset->url);
  if (auto* failure = std::get_if<UrlParseFailure>(&parsed)) {
    co_return Outcome::failure(fmt::format("invalid release asset URL {}: {}", asset->url, failure->message));
  }

  // The directory's owner stays in this frame through download, extraction and placement.
  // place_tool copies the bytes out, so the returned path does not lead back into it.
  Result<std::unique_ptr<ScopedTempDir>> temp = ScopedTempDir::create("krv-install-");
  if (!temp) co_return Outcome::failure(fmt::format("cannot create install temp dir: {}", temp.error().message()));
  const std::filesystem::path temp_dir = (*temp)->path();
  Result<DownloadRequest> request = asset_request(ctx, *asset, std::get<ParsedUrl>(parsed), temp_dir);
  if (!request) co_return std::move(request).error();
  // Copied now because the request is moved into the download on the next line, while install_from
  // still needs the path.
  const std::filesystem::path archive = request->dest;
  Status downloaded = co_await download_asset(ctx, std::move(request).value(), asset->url);
  if (!downloaded) co_return std::move(downloaded).error();
  co_return install_from(ctx, archive, temp_dir, reference);
}

}  // namespace korvel
