/*
 * Installs a Python package from wheels that were fetched and hashed beforehand, so the installer
 * itself runs without an index. pip_command chooses uv or pip, probes the interpreter and builds a
 * PipRun, the state the later steps share. fill_wheelhouse works through its stack of
 * requirements: fetch_wheel stores and pins one wheel, queue_dependencies pushes what that package
 * requires. Only then can run_install write the pins to files and start the installer, since it
 * reads the requested_file that the walk has set.
 */
#include "package/pip_command.h"

#include <fcntl.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/quoted_form.h"
#include "core/text.h"
#include "engine/file_hash.h"
#include "engine/hash.h"
#include "events/token_provider.h"
#include "net/sites/pypi.h"
#include "package/artifact_fetch.h"
#include "package/pip_names.h"
#include "package/pip_pins.h"
#include "package/pip_requirement.h"
#include "platform/file_ops.h"
#include "platform/host_platform.h"
#include "platform/output_sink.h"
#include "platform/temp_dir.h"

namespace korvel {
namespace {

// An unset value and one that is not UTF-8 count alike as no environment: pip_interpreter then
// falls back to python3 and run_install gives uv no --python.
std::optional<std::string> virtual_env() {
  const char* value = std::getenv("VIRTUAL_ENV");
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// An absolute path as text: what pip is handed names one place whoever reads it.
std::string absolute_text(const std::filesystem::path& path) {
  // If no absolute form can be made, the path is used as given instead of throwing.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return utf8_lossy((ec ? path : full).string());
}

// A program that cannot be started and one that exits with an error both count as no answer.
bool answers(const Result<CommandOutput>& run) { return run && run->exit_code == 0; }

// How long a chain of dependencies a run follows below the requested package,
// and how many packages it fetches, before it fails: an index that names a new
// dependency in every answer would otherwise be followed without end.
constexpr std::uint32_t kMaxDependencyDepth = 100;
constexpr std::size_t kMaxPackages = 500;

// A requirement waiting to be fetched; depth 0 is the requested package.
struct PendingRequirement {
  std::string text;
  std::uint32_t depth = 0;
};

// Everything one run works with once the installer is known.
struct PipRun {
  // Held by reference, so the context must outlive the run, its suspended downloads included.
  const PackageContext& ctx;
  PipRequirement requested;
  std::string root;  // normalised name of the requested package
  PythonRun python;
  bool use_uv = false;
  ResolverSettings settings;
  PypiResolver resolver;
  std::filesystem::path wheelhouse;
  // Looked up by normalised name, so the entries must be in that form to match.
  std::set<std::string> installed;
  // Normalised names already taken off the stack, with installed and failed ones among them, so no
  // project is tried twice.
  std::set<std::string> seen;
  std::vector<PendingRequirement> pending;
  std::optional<PinnedFile> requested_file;  // the requested package's file, once fetched
  std::vector<PinnedFile> dependency_files;
};

// The file just fetched as pip is to take it: its version read from its name
// as pip reads it, and its SHA-256. `project` names it in the requirement
// (the requested package keeps its name as typed, and its extras).
Result<PinnedFile> pin_file(const std::filesystem::path& file, const std::string& project,
                            const std::vector<std::string>& extras, const std::string& requirement) {
  const std::string name = file.filename().string();
  const std::optional<std::string> version = distribution_version(name, project);
  if (!version) {
    return Outcome::failure(
        fmt::format("no version of {} can be read from the file name {}", requirement, quoted_form(name)));
  }
  // Computed from the bytes on disk, not copied from the index's answer, so the pin describes the
  // very file the installer will open.
  Result<std::vector<std::uint8_t>> digest = hash_file(file, HashAlgo::Sha256);
  if (!digest) return std::move(digest).error();
  const PipRequirement pinned{project, extras, {{"==", *version}}};
  return PinnedFile{pinned.text(), to_hex(*digest)};
}

// Fetches one wheel into the wheelhouse and pins it; the requirement text
// names it in messages. A file that cannot be pinned is removed again.
Task<Status> fetch_wheel(PipRun& run, const std::string& requirement, bool is_root) {
  std::string reference = fmt::format("pip:{}", requirement);
  Result<std::vector<ResolvedTarget>> resolved = co_await resolve_pypi(run.resolver, run.settings, std::move(reference));
  if (!resolved) co_return std::move(resolved).error();
  if (resolved->empty()) co_return Outcome::failure(fmt::format("no wheel for {}", requirement));
  // Refers into resolved, which lives in the coroutine's frame and must stay untouched until the
  // download is over.
  const ResolvedTarget& target = resolved->front();
  std::filesystem::path dest = run.wheelhouse / target.filename.value_or(fmt::format("{}.whl", requirement));
  ArtifactMessages messages{fmt::format("wheel digest verification failed for {}", requirement),
                            fmt::format("wheel download failed for {}", requirement)};
  Status fetched = co_await fetch_verified_artifact(run.ctx, target, dest, std::move(messages));
  if (!fetched) co_return fetched;
  // The requested package by its name as typed; a dependency by its name in pip's normal form.
  const std::string project =
      is_root ? run.requested.name : plain_project_name(parse_pypi_target(requirement).name).value_or("");
  Result<PinnedFile> pinned =
      pin_file(dest, project, is_root ? run.requested.extras : std::vector<std::string>{}, requirement);
  if (!pinned) {
    // Left in the wheelhouse, the file would still be a candidate for --find-links although no pin
    // names it.
    discard_artifact(dest);
    co_return std::move(pinned).error();
  }
  // Kept apart because pip_pins takes the requested file and the dependency files as separate
  // arguments.
  if (is_root) {
    run.requested_file = std::move(pinned).value();
  } else {
    run.dependency_files.push_back(std::move(pinned).value());
  }
  co_return Status{};
}

// Appends the package's dependencies that are not seen yet; silent on any failure.
Task<void> queue_dependencies(PipRun& run, const std::string& requirement, std::uint32_t depth) {
  const PypiTarget parsed = parse_pypi_target(requirement);
  const std::string url =
      fmt::format("{}/pypi/{}/json", run.ctx.bases.pypi_api, normalize_package_name(parsed.name));
  const HeaderTextMap no_headers;
  Result<JsonResponse> answer = co_await run.ctx.fetcher->get_json(url, no_headers, std::chrono::seconds(15));
  if (!answer || !answer->value.is_object()) co_return;
  auto info = answer->value.find("info");
  if (info == answer->value.end() || !info->is_object()) co_return;
  auto requires_dist = info->find("requires_dist");
  if (requires_dist == info->end() || !requires_dist->is_array()) co_return;
  for (const nlohmann::json& element : *requires_dist) {
    if (!element.is_string()) continue;
    std::string text = element.get<std::string>();
    // This test just keeps the stack shorter. Two packages can queue the same name before its
    // first turn, so fill_wheelhouse tests again when it takes one off.
    if (!run.seen.contains(normalize_package_name(text))) run.pending.push_back({std::move(text), depth + 1});
  }
}

// The depth-first walk from the requested package; the first fatal failure ends it.
Task<Status> fill_wheelhouse(PipRun& run) {
  run.pending.push_back({run.requested.project_text(), 0});
  std::size_t packages = 0;
  while (!run.pending.empty()) {
    // Moved out of the vector before the pop: queue_dependencies pushes to pending and may
    // reallocate it, while requirement goes on referring to next.
    PendingRequirement next = std::move(run.pending.back());
    run.pending.pop_back();
    const std::string& requirement = next.text;
    const std::string name = normalize_package_name(requirement);
    if (name.empty() || run.seen.contains(name)) continue;
    // Marked before the fetch, so a cycle (a needs b, b needs a) ends and a package that failed is
    // not tried again.
    run.seen.insert(name);
    const bool is_root = name == run.root;
    // Skips an installed dependency together with everything below it. The requested package goes
    // on even when installed, because run_install needs its pinned file.
    if (!is_root && run.installed.contains(name)) continue;
    // The requested package has depth 0 and its direct dependencies 1, so depth 100 still passes
    // and 101 ends the run.
    if (next.depth > kMaxDependencyDepth) {
      co_return Outcome::failure(fmt::format("Dependency chain of {} is longer than {} packages", run.requested.text(),
                                             kMaxDependencyDepth));
    }
    // Counts attempts, the requested package and failed fetches included: the 500th goes ahead,
    // the 501st ends the run.
    if (++packages > kMaxPackages) {
      co_return Outcome::failure(fmt::format("Dependencies of {} come to more than {} packages", run.requested.text(),
                                             kMaxPackages));
    }
    Status fetched = co_await fetch_wheel(run, requirement, is_root);
    if (!fetched) {
      // Another failure of a dependency drops it, and its own dependencies are never queued. With
      // no index to turn to, the installer then has to do with what is installed or in the
      // wheelhouse.
      if (is_root || fetched.error().kind() == OutcomeKind::VerificationFailed) co_return fetched;
      continue;
    }
    co_await queue_dependencies(run, requirement, next.depth);
  }
  co_return Status{};
}

// Writes one pin file, new, into the run's own directory.
Result<std::string> write_pin_file(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
  const std::filesystem::path path = dir / name;
  // O_CREAT with O_EXCL refuses a path that already exists, a symbolic link included, so the pins
  // never land in a file made by someone else; mode 0600 keeps them to the owner.
  Result<UniqueFd> fd = open_own_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::move(fd).error();
  if (Status written = write_all_fd(fd->get(), text); !written) return std::move(written).error();
  return absolute_text(path);
}

// pip's (or uv's) arguments after the wheelhouse: the pins.
Result<std::vector<std::string>> pin_arguments(const PipRun& run, const std::filesystem::path& pins_dir) {
  // The dereference relies on the walk: fetching the requested package sets requested_file, and a
  // failure there ends the run before this point.
  const PipPins pins = pip_pins(*run.requested_file, run.dependency_files);
  std::vector<std::string> args;
  if (pins.require_hashes) args.push_back("--require-hashes");
  Result<std::string> requirements = write_pin_file(pins_dir, "requirements.txt", pins.requirements);
  if (!requirements) return std::move(requirements).error();
  args.insert(args.end(), {"-r", *requirements});
  if (pins.constraints) {
    Result<std::string> constraints = write_pin_file(pins_dir, "constraints.txt", *pins.constraints);
    if (!constraints) return std::move(constraints).error();
    args.insert(args.end(), {"-c", *constraints});
  }
  return args;
}

Result<PackageReport> run_install(const PipRun& run, bool upgrade, const std::filesystem::path& pins_dir) {
  Result<std::vector<std::string>> pins = pin_arguments(run, pins_dir);
  if (!pins) return Outcome::failure(fmt::format("cannot write the pins for pip: {}", pins.error().message()));
  // --no-index with --find-links limits the installer to the wheelhouse, so a dependency that was
  // not fetched is not downloaded behind the run's back.
  std::vector<std::string> args{"install", "--no-index", "--find-links", absolute_text(run.wheelhouse)};
  if (upgrade) args.push_back("--upgrade");
  CommandSpec spec;
  if (run.use_uv) {
    // Points uv at the environment's own interpreter, the one the probe and the installed list
    // were asked about.
    if (virtual_env()) {
      args.push_back("--python");
      args.push_back(run.python.program);
    }
    // Put in front afterwards, so both installers share the list from "install" on; the command
    // becomes "uv pip install ...".
    args.insert(args.begin(), "pip");
    args.insert(args.end(), pins->begin(), pins->end());
    spec = uv_spec(std::move(args));
  } else {
    // Makes pip ignore environment variables and the user's configuration, which could otherwise
    // add indexes or options to this run.
    args.push_back("--isolated");
    args.insert(args.end(), pins->begin(), pins->end());
    spec = pip_spec(run.python, std::move(args));
  }
  Result<CommandOutput> out = run.ctx.runner->run_process(spec);
  if (!out) return std::move(out).error();
  if (out->exit_code != 0) {
    std::string err(trim_unicode(out->stderr_text));
    if (err.empty()) err = fmt::format("pip install failed with exit code {}", out->exit_code);
    return Outcome::failure(std::move(err));
  }
  return PackageReport{0, true};
}

}  // namespace

std::string pip_interpreter() {
  if (std::optional<std::string> venv = virtual_env()) {
    // With VIRTUAL_ENV=/work/env this gives /work/env/bin/python.
    return fmt::format("{}/bin/python", absolute_text(*venv));
  }
  return "python3";
}

CommandSpec python_spec(const PythonRun& python, std::vector<std::string> args) {
  // pip loads no configuration file when this variable names the null device. The variable itself
  // begins with the prefix cleared below, so it takes effect only if inherited variables are
  // cleared before these are added.
  CommandSpec spec{python.program, std::move(args), {{"PIP_CONFIG_FILE", "/dev/null"}}, std::nullopt};
  spec.cleared_prefixes = {"PIP_"};
  return spec;
}

CommandSpec pip_spec(const PythonRun& python, std::vector<std::string> args) {
  // Python hands whatever follows the script to it as arguments, so these two must stay ahead of
  // "install" or "list".
  args.insert(args.begin(), {"-c", kPipScript});
  return python_spec(python, std::move(args));
}

CommandSpec uv_spec(std::vector<std::string> args) {
  // Keeps uv from reading configuration files; like PIP_CONFIG_FILE above, it has to be added
  // after the prefix is cleared.
  CommandSpec spec{"uv", std::move(args), {{"UV_NO_CONFIG", "1"}}, {}};
  spec.cleared_prefixes = {"UV_"};
  return spec;
}

InterpreterProbe probe_interpreter(const PackageContext& ctx, const PythonRun& python) {
  Result<CommandOutput> out = ctx.runner->run_process(python_spec(python, {"-c", kInterpreterProbeScript}));
  // No answer gives a default probe, not an error. This can happen with uv, as pip_command then
  // never checks that the interpreter runs.
  if (!answers(out)) return {};
  return parse_interpreter_probe(out->stdout_text);
}

std::set<std::string> list_installed_packages(const PackageContext& ctx, const std::string& installer,
                                              const PythonRun& python) {
  Result<CommandOutput> out = installer == "uv"
                                  ? ctx.runner->run_process(uv_spec({"pip", "list", "--python", python.program}))
                                  : ctx.runner->run_process(pip_spec(python, {"list", "--isolated"}));
  // An empty set means nothing is known to be installed, so the walk fetches every dependency it
  // meets instead of failing.
  if (!out) return {};
  return parse_installed_list(out->stdout_text);
}

Task<Result<PackageReport>> pip_command(std::string package, const PackageContext& ctx, bool upgrade) {
  // Parsed before any process starts, so a malformed requirement costs nothing and reaches no
  // tool.
  Result<PipRequirement> requested = parse_pip_requirement(strip_pip_prefix(package));
  if (!requested) co_return std::move(requested).error();

  // uv is preferred when it answers, and the interpreter is then not tested; without uv, Python
  // has to answer or the run ends here.
  const bool use_uv = answers(ctx.runner->run_process(uv_spec({"--version"})));
  const PythonRun python{pip_interpreter()};
  if (!use_uv && !answers(ctx.runner->run_process(python_spec(python, {"--version"})))) {
    co_return Outcome::missing_dependency("neither uv nor a Python interpreter is available");
  }
  ResolverSettings settings = package_resolver_settings(ctx);
  const InterpreterProbe interpreter = probe_interpreter(ctx, python);
  settings.target_python = interpreter.python;
  PypiResolver resolver = new_pypi_resolver(ctx.fetcher, token_provider_from_env());
  const HostPlatform host = host_platform();
  // The order matters: settings must hold target_python before they are passed on, and libc is set
  // after platform because assigning the whole platform would overwrite it.
  resolver.platform = pypi_platform(settings, host.os, host.machine);
  resolver.platform.libc = interpreter.libc;
  resolver.api_base = ctx.bases.pypi_api;

  // Owned by a local of this coroutine, as pins_dir is below, so both directories last until
  // run_install has returned.
  Result<std::unique_ptr<ScopedTempDir>> wheelhouse = ScopedTempDir::create(".tmp");
  if (!wheelhouse) {
    co_return Outcome::failure(fmt::format("cannot create wheelhouse: {}", wheelhouse.error().message()));
  }
  // Taken now because the next statement moves requested away.
  const std::string root = normalize_package_name(requested->name);
  // Filled by position, so a field added to or moved in PipRun must change here too. The empty
  // braces stand for installed, seen, pending, requested_file and dependency_files.
  PipRun run{ctx, std::move(requested).value(), root, python, use_uv, std::move(settings),
             std::move(resolver), (*wheelhouse)->path(), {}, {}, {}, {}, {}};
  // Must be filled before the walk, which would otherwise fetch dependencies that are already
  // there.
  run.installed = list_installed_packages(ctx, use_uv ? "uv" : "pip", python);
  Status filled = co_await fill_wheelhouse(run);
  if (!filled) co_return std::move(filled).error();
  // The pins live beside the wheelhouse, not in it: pip reads every file there as a candidate.
  Result<std::unique_ptr<ScopedTempDir>> pins_dir = ScopedTempDir::create(".tmp");
  if (!pins_dir) co_return Outcome::failure(fmt::format("cannot write the pins for pip: {}", pins_dir.error().message()));
  co_return run_install(run, upgrade, (*pins_dir)->path());
}

}  // namespace korvel
