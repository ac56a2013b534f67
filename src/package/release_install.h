// The install command: a command-line tool from a GitHub release (the latest
// one when the operand names a repository) placed in the user's tool
// directory. The release's best asset for this machine is downloaded through
// the transfer engine into a private temporary directory (digest checked when
// the release gives one), extracted there, and the program named "gh" or
// after the repository (a program for this machine before any other file with
// an execute bit; never an ELF program for another machine) is installed with
// mode 0755 through a temporary name and a rename, so a running copy is never
// half-written. The temporary directory is removed on every path, failures
// included.
//
// Error conventions: install_release_tool gives the installed path or the
// Outcome that ended the road: Usage "invalid install target: {}" (the
// target quoted) for a target with a "." or ".." segment, before any request;
// the HTTP client's, the resolver's, the engine's and the extractor's
// Outcomes unchanged; Failure "no downloadable release
// asset for {}", "invalid release asset URL {}: {}", "cannot create install
// temp dir: {}", "unsupported release archive format: {}", "no installable
// binary in {} archive (expected gh or {}); candidates: {}", "cannot create
// bin dir {}: {}", "cannot install binary to {}: {}"; VerificationFailed
// "release asset digest is not a valid checksum: {}"; an unsuccessful download
// by its exit code (130 Interrupted, 4 MissingDependency, 3
// VerificationFailed, else Failure) with the engine's text or "download failed
// for {}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "engine/request.h"
#include "package/artifact_download.h"
#include "platform/elf_identity.h"
#include "platform/runtime.h"

namespace korvel {

struct InstallContext {
  std::optional<std::string> doh_endpoint;
  std::string bin_dir;          // the configured tool directory, "~" not yet expanded
  std::string github_api_base;  // where release documents are read
  ProgressSinkMaker sink_factory;          // the download's progress sink; empty: none drawn
  TransferOptionsSource options_provider;  // the download's watchdog settings; empty: no watchdog
};

// "owner/repo" (letters, digits, "-", "_") becomes "gh:owner/repo"; a "gh:" or
// "github:" prefix (any case) or a "://" keeps the trimmed text as it is.
std::string normalize_install_target(std::string_view target);

// How well an extracted file serves as the tool, worst first: not at all (no
// regular file, an ELF file that is no program for this machine, or neither
// of the others), a file with an execute bit that is no ELF file (stored so
// in the archive, or on disk; a script only when the interpreter its "#!"
// line names is an executable file here), a program for this machine (an ELF executable
// of this process's class, byte order and processor, or of this machine's
// 32-bit sibling that the kernel runs, whatever its mode, whose headers are
// whole and whose program interpreter is an executable file here:
// elf_loading.h).
enum class ProgramFit : std::uint8_t { none, executable, native };

// `here` is this process's own ELF identity (nothing: no file is native).
ProgramFit program_fit(const std::filesystem::path& file, const std::optional<ElfIdentity>& here,
                       bool stored_executable);

// Among the files named "gh" or after the repository (when the name is not
// empty; names compared exactly), the best fit; among equals "gh" before the
// repository's name, then the first listed. `executables` are the files the
// archive stored with an execute bit. Nothing when none fits at all, so a
// completion script or a text file named like the tool is never installed.
std::optional<std::filesystem::path> pick_installed_binary(const std::vector<std::filesystem::path>& files,
                                                           std::string_view repo,
                                                           const std::vector<std::filesystem::path>& executables = {});

// The Outcome of a download the engine ended without success: by its exit
// code 130 Interrupted, 4 MissingDependency, 3 VerificationFailed, else
// Failure; the engine's text (whose kind words the Outcome's text form then
// says once), else "download failed for {url}".
Outcome install_download_failure(const DownloadOutcome& outcome, const std::string& url);

// Copies `chosen` into the directory under its own name with mode 0755: a
// temporary file beside the target, then a rename over it.
Result<std::filesystem::path> place_tool(const std::filesystem::path& chosen, const std::filesystem::path& tool_dir);

Task<Result<std::filesystem::path>> install_release_tool(std::string target, InstallContext ctx);

}  // namespace korvel
