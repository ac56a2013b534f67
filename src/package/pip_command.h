// The pip command: one Python package from PyPI, installed or upgraded by pip
// (through uv when uv answers, else as the module of the interpreter) from a
// private wheelhouse that holds only wheels resolved here and downloaded
// through the transfer engine with their digests checked. The operand must
// read as a requirement (pip_requirement.h) before anything starts, and pip
// is handed that requirement rebuilt from its parts and pinned to the version
// of the file fetched for it (pip_pins.h), never the typed text.
// The requested package is strict; its dependencies, walked depth first
// through the PyPI JSON API, are best effort, except that a failed digest
// check always ends the run.
//
// Error conventions: pip_command gives a PackageReport {0, success} or the
// Outcome that ended the run (texts in pip_command.cpp; a file whose name
// tells pip no version of the requested package ends it with "no version of
// {requirement} can be read from the file name {name}", and a dependency's is
// dropped). Outside programs
// are run to their end on the calling thread; their output is captured and
// only the install's standard error can reach a message.
//
// pip installs only those files: it runs with --isolated, with no PIP_*
// variable of the user's and no configuration file (PIP_CONFIG_FILE is
// /dev/null), and is handed a requirements file that pins the requested
// package to the version of its verified file (pip_pins.h); uv likewise runs
// with no UV_* variable of the user's and no configuration file.
//
// The interpreter runs where korvel runs, with the user's environment, and
// never imports from that directory. Python puts the directory it runs in
// first on its module path for "-c" and "-m" (unless told otherwise by the
// user's -P or PYTHONSAFEPATH, which only 3.11 and later read), so a pip.py
// or platform.py there would run in place of the real one. Every script it
// is handed runs with "-c" and first takes that one entry out, before any
// import; pip itself is run from such a script as "-m" would run it. An
// entry the user's own PYTHONPATH makes stays. Isolated mode (-I) is not
// used: it would also drop PYTHONPATH, the user's site directory and the
// other PYTHON* settings, where pip may live outside a virtual environment;
// nor is PYTHONSAFEPATH set, which would reach every Python program pip
// starts and which an interpreter before 3.11 does not read.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_context.h"
#include "package/pip_names.h"
#include "platform/runtime.h"

namespace korvel {

// The interpreter: "{VIRTUAL_ENV}/bin/python" when the variable is set (made
// absolute), else "python3".
std::string pip_interpreter();

// How the interpreter is run: the program.
struct PythonRun {
  std::string program;
};

// The first lines of every script the interpreter runs: the entry "-c" put
// first on the module path for its working directory (an empty text) goes.
inline constexpr std::string_view kPythonScriptStart =
    "import sys\n"
    "if sys.path and sys.path[0] == '' and not getattr(sys.flags, 'safe_path', False):\n"
    "    del sys.path[0]\n";

// pip, run as "-m pip" runs it; its arguments follow the script.
inline const std::string kPipScript = std::string(kPythonScriptStart) +
                                      "import runpy\n"
                                      "runpy.run_module('pip', run_name='__main__', alter_sys=True)\n";

// The spec of one interpreter run: the program with the arguments, without
// the inherited PIP_* variables and with PIP_CONFIG_FILE=/dev/null.
CommandSpec python_spec(const PythonRun& python, std::vector<std::string> args);

// The spec of one pip run: pip's arguments after the script.
CommandSpec pip_spec(const PythonRun& python, std::vector<std::string> args);

// uv with `args`, without the inherited UV_* variables, reading no configuration file (uv.toml, or a pyproject.toml's
// [tool.uv] in the working directory or above it, or the user's): what it
// installs is what korvel asked for. It runs in the user's directory, where its
// discovery of a .venv looks.
CommandSpec uv_spec(std::vector<std::string> args);

// The script the interpreter runs ("-c") to say its version and its C library:
// the version line first, as the plain version probe prints it, then glibc's
// version as the interpreter reads it, or what the musl loader it was started
// by prints about itself (read by parse_interpreter_probe).
inline const std::string kInterpreterProbeScript = std::string(kPythonScriptStart) +
    R"(print(f'{sys.version_info.major}.{sys.version_info.minor}')
try:
    import platform, subprocess
    family, version = platform.libc_ver()
    if family == "glibc":
        print("glibc", version)
    else:
        loaders = [line.split()[-1] for line in open("/proc/self/maps") if "/ld-musl-" in line]
        if loaders:
            print(subprocess.run([loaders[0]], stderr=subprocess.PIPE, text=True, timeout=10).stderr)
except Exception:
    pass
)";

// The interpreter's version and C library; nothing known when it does not answer.
InterpreterProbe probe_interpreter(const PackageContext& ctx, const PythonRun& python);

// Normalised names of the installed packages ("uv": uv pip list --python;
// else the interpreter's pip list); empty when the program cannot start.
std::set<std::string> list_installed_packages(const PackageContext& ctx, const std::string& installer,
                                              const PythonRun& python);

Task<Result<PackageReport>> pip_command(std::string package, const PackageContext& ctx, bool upgrade);

}  // namespace korvel
