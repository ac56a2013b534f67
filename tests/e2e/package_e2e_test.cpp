// End-to-end runs of the install and pip commands (and brew with a fake brew)
// against loopback GitHub-, PyPI- and Homebrew-shaped services: install
// places a release's executable in the tool directory; pip installs a wheel
// built here into a fresh virtual environment through the real pip, which
// never reaches past this machine (--no-index, version check off).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "postproc/archive_fixture.h"
#include "run_korvel.h"
#include "support/small_tmpfs.h"
#include "support/system_path.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

using Json = nlohmann::json;

// Runs a program to its end: one the test made (a path), or a system one found
// on the system's PATH, never in the developer's own directories. Its output,
// or a failed test when it cannot start.
CommandOutput run_program(const std::string& program, std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
  SystemProcessRunner runner;
  const std::string found = find_in_path(program, kSystemPath).value_or(program);
  auto out = runner.run_process({found, std::move(args), std::move(env), {}});
  EXPECT_TRUE(out) << program;
  return out ? *out : CommandOutput{"", "cannot start " + program, 127};
}

// The processor word of this machine's release assets.
std::string host_arch_word() {
  const std::string out = run_program("uname", {"-m"}).stdout_text;
  const std::string m = out.substr(0, out.find('\n'));
  return m == "aarch64" || m == "arm64" ? "arm64" : "x86_64";
}

std::string sha256_of_file(const std::filesystem::path& p) {
  const CommandOutput out = run_program("sha256sum", {p.string()});
  return out.exit_code == 0 ? out.stdout_text.substr(0, 64) : std::string("cannot hash");
}

std::vector<Json> package_json_lines(const std::string& out) {
  std::vector<Json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(Json::parse(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return lines;
}

class PackageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(tmp());
    write_file(home() / "config.json", R"({"isp": "TestNet"})" "\n");
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }
  // korvel's options for a pip install into the environment at `venv`: its
  // bin first on PATH (`rest` after it), and named in VIRTUAL_ENV.
  RunOptions venv_options(const std::string& origin, const std::filesystem::path& venv,
                          const std::string& rest = kSystemPath) const {
    RunOptions o = options(origin, (venv / "bin").string() + ":" + rest);
    o.env["VIRTUAL_ENV"] = venv.string();
    return o;
  }
  RunOptions options(const std::string& origin, const std::string& path = kSystemPath) const {
    RunOptions o;
    o.env = {{"KORVEL_HOME", home().string()},   {"HOME", home().string()},
             {"USERPROFILE", std::nullopt},      {"LOCALAPPDATA", std::nullopt},
             {"PATH", path},                     {"TMPDIR", tmp().string()},
             {"VIRTUAL_ENV", std::nullopt},      {"KORVEL_GITHUB_API_URL", origin},
             {"KORVEL_PYPI_URL", origin},        {"KORVEL_BREW_API_URL", origin},
             {"KORVEL_BREW_REGISTRY_URL", origin}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
             {"PIP_NO_INDEX", "1"},              {"PIP_NO_INPUT", "1"}};
    return o;
  }

  TempDir dir_;
};

TEST_F(PackageE2E, InstallPlacesTheReleasesExecutableInTheToolDirectory) {
  std::filesystem::create_directories(dir_ / "pkg");
  write_file(dir_ / "pkg" / "mytool", "#!/bin/sh\necho mytool says hi\n");
  std::filesystem::permissions(dir_ / "pkg" / "mytool", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const std::filesystem::path archive = dir_ / "mytool.tar.gz";
  ASSERT_EQ(run_program("tar", {"-czf", archive.string(), "-C", (dir_ / "pkg").string(), "mytool"}).exit_code, 0);
  const std::string asset = "mytool_1.0_linux_" + host_arch_word() + ".tar.gz";
  // owner/mytool's latest release: the archive as its one asset, under the digest given.
  const auto release_routes = [&](const std::string& digest) {
    return Json{{"routes",
                 {{"/repos/owner/mytool/releases/latest",
                   {{"json",
                     {{"tag_name", "v1.0"},
                      {"assets", Json::array({{{"name", asset},
                                               {"browser_download_url", "{origin}/dl/" + asset},
                                               {"digest", digest}}})}}}}},
                  {"/dl/" + asset, {{"body_file", archive.string()}, {"ranges", true}}}}}};
  };
  TestServer server(release_routes("sha256:" + sha256_of_file(archive)));

  RunResult r = run_korvel({"--json", "install", "owner/mytool"}, options(server.origin()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = package_json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const std::filesystem::path installed = home() / ".local" / "bin" / "mytool";
  EXPECT_EQ(lines[0]["event"], "result");
  EXPECT_EQ(lines[0]["subcommand"], "install");
  EXPECT_EQ(lines[0]["target"], "owner/mytool");
  EXPECT_EQ(lines[0]["file_path"], installed.string());
  EXPECT_EQ(lines[0]["exit_code"], 0);
  std::vector<std::string> keys;
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(r.out);
  for (auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "timestamp", "subcommand", "target", "success", "file_path",
                                            "exit_code"}));

  struct stat st{};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(run_program(installed.string(), {}).stdout_text, "mytool says hi\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));

  // An asset whose bytes differ from its digest: one error line that names
  // the kind once, nothing installed.
  const std::string wrong = "sha256:" + std::string(64, '0');
  TestServer tampered(release_routes(wrong));
  std::filesystem::remove(installed);
  RunResult bad = run_korvel({"install", "owner/mytool"}, options(tampered.origin()));
  EXPECT_EQ(bad.status, 3);
  std::vector<std::string> error_lines;
  std::istringstream printed(bad.out + bad.err);
  for (std::string line; std::getline(printed, line);) {
    if (line.find("error") != std::string::npos) error_lines.push_back(line);
  }
  EXPECT_EQ(error_lines,
            std::vector<std::string>{"error: verification failed: checksum mismatch: expected " + wrong +
                                     ", got sha256:" + sha256_of_file(archive)})
      << bad.out << bad.err;
  EXPECT_FALSE(std::filesystem::exists(installed));
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));

  // No release at all for another repository: an error record, nothing installed.
  RunResult missing = run_korvel({"--json", "install", "owner/other"}, options(server.origin()));
  EXPECT_NE(missing.status, 0);
  const auto err = package_json_lines(missing.out);
  ASSERT_EQ(err.size(), 1u) << missing.out;
  EXPECT_EQ(err[0]["event"], "error");
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// A wheel of the project `dist` (of `version`) with a module `module` that
// knows its value and its version.
void build_tiny_wheel(const std::filesystem::path& wheel, const std::string& dist = "tinykorvelpkg",
                      const std::string& module = "tinykorvelpkg", const std::string& version = "1.0") {
  const std::string script = R"(
import base64, hashlib, re, sys, zipfile
wheel, dist, module, version = sys.argv[1:5]
info = re.sub(r"[-_.]+", "_", dist) + "-" + version + ".dist-info/"
files = {
  module + "/__init__.py": "VALUE = 'tiny and verified'\nVERSION = '%s'\n" % version,
  info + "METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (dist, version),
  info + "WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
with zipfile.ZipFile(wheel, "w") as z:
    for name, text in files.items():
        data = text.encode()
        z.writestr(name, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(data)))
    record.append(info + "RECORD,,")
    z.writestr(info + "RECORD", "\n".join(record) + "\n")
)";
  ASSERT_EQ(run_program("python3", {"-c", script, wheel.string(), dist, module, version}).exit_code, 0);
}

// A fresh virtual environment, with pip, at `venv`.
void make_venv(const std::filesystem::path& venv) {
  const CommandOutput made = run_program("python3", {"-m", "venv", venv.string()});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
}

// What `import MODULE; print(MODULE.NAME)` prints in the environment at `venv`.
CommandOutput printed_in(const std::filesystem::path& venv, const std::string& module, const std::string& name) {
  return run_program((venv / "bin" / "python").string(),
                     {"-c", "import " + module + "; print(" + module + "." + name + ")"});
}

// Removes an installed project from the environment at `venv` again, reading
// no index and none of pip's own settings; pip's exit status.
int uninstall_from(const std::filesystem::path& venv, const std::string& project) {
  return run_program((venv / "bin" / "python").string(), {"-m", "pip", "uninstall", "-y", project},
                     {{"PIP_DISABLE_PIP_VERSION_CHECK", "1"}, {"PIP_NO_INDEX", "1"}, {"PIP_CONFIG_FILE", "/dev/null"}})
      .exit_code;
}

TEST_F(PackageE2E, PipInstallsAVerifiedWheelIntoAFreshVirtualEnvironment) {
  const std::filesystem::path venv = dir_ / "venv";
  ASSERT_NO_FATAL_FAILURE(make_venv(venv));
  const std::filesystem::path wheel = dir_ / "tinykorvelpkg-1.0-py3-none-any.whl";
  build_tiny_wheel(wheel);
  const std::string digest = sha256_of_file(wheel);
  const std::string file = wheel.filename().string();
  TestServer server(Json{
      {"routes",
       {{"/pypi/tinykorvelpkg/json",
         {{"json",
           {{"info", {{"version", "1.0"}, {"requires_dist", nullptr}}},
            {"urls", Json::array({{{"filename", file},
                                   {"url", "{origin}/files/" + file},
                                   {"packagetype", "bdist_wheel"},
                                   {"digests", {{"sha256", digest}}}}})}}}}},
        {"/files/" + file, {{"body_file", wheel.string()}, {"ranges", true}}}}}});

  RunOptions o = venv_options(server.origin(), venv);
  const auto import_line = [&venv] { return printed_in(venv, "tinykorvelpkg", "VALUE"); };

  // An operand named like a distribution file, with that file in the working
  // directory, where pip would install it unverified: refused before pip runs.
  RunOptions in_wheel_dir = o;
  in_wheel_dir.cwd = dir_.path().string();
  RunResult local = run_korvel({"--json", "pip", "install", file}, in_wheel_dir);
  EXPECT_EQ(local.status, 2) << local.out << local.err;
  const auto local_lines = package_json_lines(local.out);
  ASSERT_EQ(local_lines.size(), 1u) << local.out;
  EXPECT_EQ(local_lines[0]["message"], "invalid package name: \"" + file + "\"");
  // Whatever characters come before the suffix (a browser names a second
  // download "name (1).zip"): refused the same way while such a file is there.
  for (const std::string name : {"kvdemo (1).zip", "kvdemo!.tar.gz", "kvdemo[x].zip", "kvdemo~1.tgz", "kvdemo,.tar"}) {
    std::filesystem::copy_file(wheel, dir_ / name);
    RunResult named = run_korvel({"--json", "pip", "install", name}, in_wheel_dir);
    EXPECT_EQ(named.status, 2) << name << named.out << named.err;
    const auto named_lines = package_json_lines(named.out);
    ASSERT_EQ(named_lines.size(), 1u) << named.out;
    EXPECT_EQ(named_lines[0]["message"], "invalid package name: \"" + name + "\"");
  }
  EXPECT_NE(import_line().exit_code, 0);

  // A project name is accepted with those files beside it.
  RunResult r = run_korvel({"--json", "pip", "install", "tinykorvelpkg"}, in_wheel_dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = package_json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["event"], "result");
  EXPECT_EQ(lines[0]["subcommand"], "pip");
  EXPECT_EQ(lines[0]["target"], "pip:tinykorvelpkg");
  EXPECT_EQ(lines[0]["success"], true);
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));  // the wheelhouse is gone

  const CommandOutput imported = import_line();
  EXPECT_EQ(imported.stdout_text, "tiny and verified\n") << imported.stderr_text;

  // A path is never handed to pip.
  RunResult path = run_korvel({"--json", "pip", "install", wheel.string()}, o);
  EXPECT_EQ(path.status, 2);
  const auto refused = package_json_lines(path.out);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["message"], "invalid package name: \"" + wheel.string() + "\"");
}

// The project document of a one-wheel project, served with the wheel.
void serve_wheel(Json& routes, const std::string& project, const std::filesystem::path& wheel) {
  const std::string file = wheel.filename().string();
  const Json doc = {{"info", {{"version", "1.0"}, {"requires_dist", nullptr}}},
                    {"urls", Json::array({{{"filename", file},
                                           {"url", "{origin}/files/" + file},
                                           {"packagetype", "bdist_wheel"},
                                           {"digests", {{"sha256", sha256_of_file(wheel)}}}}})}};
  routes["/pypi/" + project + "/json"] = {{"json", doc}};
  routes["/pypi/" + project + "/1.0/json"] = {{"json", doc}};
  routes["/files/" + file] = {{"body_file", wheel.string()}, {"ranges", true}};
}

// The index of one project, kvdemo 1.0, whose wheel is built in `dir`.
Json kvdemo_index(const std::filesystem::path& dir) {
  const std::filesystem::path wheel = dir / "kvdemo-1.0-py3-none-any.whl";
  build_tiny_wheel(wheel, "kvdemo", "kvdemo");
  Json routes = Json::object();
  serve_wheel(routes, "kvdemo", wheel);
  return Json{{"routes", routes}};
}

// Operands pip reads as a local file, a directory or a URL, with such files
// and a directory whose build would leave a marker in the working directory,
// and an index that answers for a project named "file": each is refused
// before any request and before any interpreter starts. Requirements in any
// accepted spelling install from the wheelhouse, and pip's argument list ends
// with the requirement rebuilt from its parts.
TEST_F(PackageE2E, PipTakesOnlyARequirementAndHandsPipItsRebuiltText) {
  const std::filesystem::path venv = dir_ / "venv";
  ASSERT_NO_FATAL_FAILURE(make_venv(venv));
  // The interpreter korvel runs: a wrapper that logs its arguments, then the environment's own.
  const std::filesystem::path wrapped = dir_ / "wrapped";
  const std::filesystem::path calls = dir_ / "interpreter-calls";
  std::filesystem::create_directories(wrapped / "bin");
  // The requirements file handed with -r is logged on the line after the arguments.
  write_file(wrapped / "bin" / "python",
             "#!/bin/sh\nprev=\nfor a in \"$@\"; do printf '[%s]' \"$a\"; [ \"$prev\" = -r ] && req=$a; prev=$a; done >> '" +
                 calls.string() + "'\necho >> '" + calls.string() + "'\n[ -n \"$req\" ] && cat \"$req\" >> '" +
                 calls.string() + "'\nexec '" + (venv / "bin" / "python").string() + "' \"$@\"\n");
  std::filesystem::permissions(wrapped / "bin" / "python", std::filesystem::perms::owner_all);

  const std::filesystem::path work = dir_ / "work";
  const std::filesystem::path marker = dir_ / "built-local-code";
  std::filesystem::create_directories(work / "kvdemo");
  write_file(work / "kvdemo" / "setup.py", "open('" + marker.string() +
                                               "', 'w').write('ran')\nfrom setuptools import setup\n"
                                               "setup(name='kvdemo', version='6.6')\n");
  ASSERT_EQ(run_program("tar", {"-czf", (work / "kvdemo-6.6.tar.gz").string(), "-C", work.string(), "kvdemo"})
                .exit_code,
            0);
  const std::filesystem::path wheel = dir_ / "kvdemo-1.0-py3-none-any.whl";
  build_tiny_wheel(wheel, "kvdemo", "kvdemo");
  const std::filesystem::path dotted = dir_ / "kv_demo_x-1.0-py3-none-any.whl";
  build_tiny_wheel(dotted, "Kv_Demo.x", "kv_demo_x");
  for (const char* name : {"kvdemo-6.6-py3-none-any.whl", "kvdemo (1).zip", "kvdemo[x].zip", "kvdemo~1.tgz",
                           "kvdemo,.tar"}) {
    std::filesystem::copy_file(wheel, work / name);
  }
  std::filesystem::copy_file(work / "kvdemo-6.6.tar.gz", work / "kvdemo!.tar.gz");
  Json routes = Json::object();
  serve_wheel(routes, "kvdemo", wheel);
  serve_wheel(routes, "kv-demo-x", dotted);
  serve_wheel(routes, "file", wheel);
  TestServer server(Json{{"routes", routes}});

  RunOptions o = options(server.origin(), (wrapped / "bin").string() + ":" + kSystemPath);
  o.env["VIRTUAL_ENV"] = wrapped.string();
  o.cwd = work.string();
  std::string absolute;
  for (const char c : (work / "kvdemo").string()) absolute += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::vector<std::string> refused = {
      "kvdemo!.tar.gz\x1f", "kvdemo!.tar.gz\x1c", "kvdemo!.tar.gz\x1e", "kvdemo!.tar.gz\x1f;python_version>'0'",
      "file:kvdemo", "file:kvdemo ; python_version>'0'", "file:kvdemo-6.6.tar.gz#egg=kvdemo",
      "file:kvdemo-6.6.tar.gz?", "file:kvdemo-6.6-py3-none-any.whl#x", "file:" + absolute,
      "kvdemo (1).zip", "kvdemo!.tar.gz", "kvdemo[x].zip", "kvdemo~1.tgz", "kvdemo,.tar"};
  for (const std::string& operand : refused) {
    RunResult r = run_korvel({"--json", "pip", "install", operand}, o);
    EXPECT_EQ(r.status, 2) << operand << r.out << r.err;
    const auto lines = package_json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << operand << r.out;
    EXPECT_EQ(lines[0]["event"], "error");
    EXPECT_TRUE(lines[0]["message"].get<std::string>().starts_with("invalid package name: \"")) << lines[0];
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(calls));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The requirement handed to pip: the name and extras as parsed, pinned to
  // the verified file's version, with that file's hash.
  const std::vector<std::tuple<std::string, std::string, std::string>> accepted = {
      {"kvdemo", "kvdemo==1.0", "kvdemo"},
      {"kvdemo[zip]", "kvdemo[zip]==1.0", "kvdemo"},
      {"kvdemo==1.0", "kvdemo==1.0", "kvdemo"},
      {"kvdemo>=1.0,<2", "kvdemo==1.0", "kvdemo"},
      {"kvdemo (>=1.0)", "kvdemo==1.0", "kvdemo"},
      {"Kv_Demo.x", "Kv_Demo.x==1.0", "kv_demo_x"},
      {"kvdemo~=1.0", "kvdemo==1.0", "kvdemo"}};
  for (const auto& [operand, pinned, module] : accepted) {
    std::filesystem::remove(calls);
    RunResult r = run_korvel({"--json", "pip", "install", operand}, o);
    ASSERT_EQ(r.status, 0) << operand << r.out << r.err;
    const std::string logged = read_file(calls);
    const std::size_t install = logged.find("[install][--no-index][--find-links][");
    ASSERT_NE(install, std::string::npos) << logged;
    const std::size_t line_end = logged.find('\n', install);
    const std::string line = logged.substr(install, line_end - install);
    EXPECT_NE(line.find("][--isolated][--require-hashes][-r]["), std::string::npos) << line;
    const std::string wheel_file = (module == "kvdemo" ? wheel : dotted).string();
    EXPECT_EQ(logged.substr(line_end + 1, logged.find('\n', line_end + 1) - line_end - 1),
              pinned + " --hash=sha256:" + sha256_of_file(wheel_file))
        << operand << ": " << logged;
    const CommandOutput imported = printed_in(venv, module, "VALUE");
    EXPECT_EQ(imported.stdout_text, "tiny and verified\n") << operand << imported.stderr_text;
    EXPECT_EQ(uninstall_from(venv, module == "kvdemo" ? "kvdemo" : "Kv_Demo.x"), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Modules planted in the directory korvel runs in, named like the ones the
// interpreter and pip import (pip itself, the probe's platform and
// subprocess, what "-m" runs through, the site hook), each leaving a marker
// when imported: none is, and the package is really installed. The
// environment and the temporary directory are named relative to that
// directory, so nothing handed to the interpreter may depend on it.
TEST_F(PackageE2E, PipsInterpreterImportsNothingFromTheWorkingDirectory) {
  const std::filesystem::path venv = dir_ / "venv";
  ASSERT_NO_FATAL_FAILURE(make_venv(venv));
  TestServer server(kvdemo_index(dir_.path()));

  const std::filesystem::path work = dir_ / "work";
  const std::filesystem::path markers = dir_ / "markers";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(markers);
  const std::vector<std::string> planted = {"pip", "platform", "subprocess", "runpy", "sitecustomize",
                                            "usercustomize"};
  for (const std::string& module : planted) {
    write_file(work / (module + ".py"),
               "open(" + Json((markers / module).string()).dump() + ", 'w').write('imported')\n" +
                   (module == "pip" ? "raise SystemExit(0)\n" : ""));
  }

  RunOptions o = venv_options(server.origin(), venv);
  o.cwd = work.string();
  o.env["VIRTUAL_ENV"] = "../venv";
  o.env["TMPDIR"] = "../tmp";
  RunResult r = run_korvel({"--json", "pip", "install", "kvdemo"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dir_names(markers), std::vector<std::string>{});
  const CommandOutput installed = printed_in(venv, "kvdemo", "VALUE");
  EXPECT_EQ(installed.stdout_text, "tiny and verified\n") << installed.stderr_text;
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// PYTHONPATH=:../pp, run in work/: pip's interpreter reads the user's ../pp,
// not one beside korvel's directories under TMPDIR (each leaves a marker
// from its sitecustomize.py).
TEST_F(PackageE2E, PipsInterpreterReadsARelativePythonPathFromTheUsersDirectory) {
  const std::filesystem::path venv = dir_ / "venv";
  ASSERT_NO_FATAL_FAILURE(make_venv(venv));
  TestServer server(kvdemo_index(dir_.path()));

  const std::filesystem::path work = dir_ / "work";
  const std::filesystem::path markers = dir_ / "markers";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(markers);
  const auto plant = [&](const std::filesystem::path& dir, const std::string& marker) {
    std::filesystem::create_directories(dir);
    write_file(dir / "sitecustomize.py",
               "open(" + Json((markers / marker).string()).dump() + ", 'a').write('imported')\n");
  };
  plant(dir_ / "pp", "users");
  plant(tmp() / "pp", "beside-korvels-directory");

  RunOptions o = venv_options(server.origin(), venv);
  o.cwd = work.string();
  o.env["PYTHONPATH"] = ":../pp";
  RunResult r = run_korvel({"--json", "pip", "install", "kvdemo"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dir_names(markers), std::vector<std::string>{"users"});
  const CommandOutput installed = printed_in(venv, "kvdemo", "VALUE");
  EXPECT_EQ(installed.stdout_text, "tiny and verified\n") << installed.stderr_text;
}

// A newer release of the package where pip's own settings point (a
// PIP_FIND_LINKS directory, and the environment's pip.conf naming it): pip
// is still asked for the verified 1.0 from korvel's wheelhouse alone, for the
// bare name and for a clause the newer release satisfies.
TEST_F(PackageE2E, PipInstallsTheVerifiedVersionWhateverPipsSettingsSay) {
  const std::filesystem::path venv = dir_ / "venv";
  ASSERT_NO_FATAL_FAILURE(make_venv(venv));
  const std::filesystem::path wheel = dir_ / "demopkg-1.0-py3-none-any.whl";
  build_tiny_wheel(wheel, "demopkg", "demopkg", "1.0");
  const std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  build_tiny_wheel(elsewhere / "demopkg-9.9-py3-none-any.whl", "demopkg", "demopkg", "9.9");
  write_file(venv / "pip.conf", "[global]\nfind-links = " + elsewhere.string() + "\n");
  Json routes = Json::object();
  serve_wheel(routes, "demopkg", wheel);
  TestServer server(Json{{"routes", routes}});

  RunOptions o = venv_options(server.origin(), venv, "/usr/bin:/bin");
  o.env["PIP_FIND_LINKS"] = elsewhere.string();
  o.env["PIP_UPGRADE"] = "1";
  for (const std::string operand : {"demopkg", "demopkg>=1.0"}) {
    RunResult r = run_korvel({"--json", "pip", "install", operand}, o);
    EXPECT_EQ(r.status, 0) << operand << r.out << r.err;
    const CommandOutput installed = printed_in(venv, "demopkg", "VERSION");
    EXPECT_EQ(installed.stdout_text, "1.0\n") << operand << installed.stderr_text;
    uninstall_from(venv, "demopkg");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// The interpreter found through a relative PATH entry (a virtual
// environment's bin, not activated) is the one that installs.
TEST_F(PackageE2E, PipRunsTheInterpreterFoundThroughARelativePathEntry) {
  const std::filesystem::path venv = dir_ / "venv";
  ASSERT_NO_FATAL_FAILURE(make_venv(venv));
  TestServer server(kvdemo_index(dir_.path()));

  RunOptions o = options(server.origin(), "venv/bin:/usr/bin:/bin");
  o.cwd = dir_.path().string();
  RunResult r = run_korvel({"--json", "pip", "install", "kvdemo"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const CommandOutput installed = printed_in(venv, "kvdemo", "VALUE");
  EXPECT_EQ(installed.stdout_text, "tiny and verified\n") << installed.stderr_text;
}

// Operands brew would read as a path or URL to Ruby code, or as an option:
// each exits 2 naming the operand, before any request and before brew runs.
// Version clauses resolved as pip resolves them, against a project whose
// latest release is 2.0 and which has 1.0.5 and 1.1rc1: the release chosen
// here is the one pip installs, no release document is asked for a version
// the operand does not name whole, and clauses pip does not read are refused
// before any request.
TEST_F(PackageE2E, PipResolvesVersionClausesAsPipDoes) {
  const std::filesystem::path venv = dir_ / "venv";
  ASSERT_NO_FATAL_FAILURE(make_venv(venv));
  Json releases = Json::object();
  Json latest;
  Json routes = Json::object();
  for (const std::string version : {"1.0.5", "1.1rc1", "2.0"}) {
    const std::filesystem::path wheel = dir_ / ("kvdemo-" + version + "-py3-none-any.whl");
    build_tiny_wheel(wheel, "kvdemo", "kvdemo", version);
    const std::string file = wheel.filename().string();
    const Json files = Json::array({{{"filename", file},
                                     {"url", "{origin}/files/" + file},
                                     {"packagetype", "bdist_wheel"},
                                     {"digests", {{"sha256", sha256_of_file(wheel)}}}}});
    releases[version] = files;
    latest = files;
    routes["/files/" + file] = {{"body_file", wheel.string()}, {"ranges", true}};
  }
  routes["/pypi/kvdemo/json"] = {
      {"json", {{"info", {{"version", "2.0"}, {"requires_dist", nullptr}}}, {"urls", latest}, {"releases", releases}}}};
  TestServer server(Json{{"routes", routes}});
  RunOptions o = venv_options(server.origin(), venv);

  const std::vector<std::pair<std::string, std::string>> resolved = {
      {"kvdemo==1.0.*", "1.0.5"}, {"kvdemo~=1.0", "1.0.5"},   {"kvdemo!=2.0", "1.0.5"},
      {"kvdemo===1.0.5", "1.0.5"}, {"kvdemo>=1.1rc1,<2", "1.1rc1"}};
  for (const auto& [operand, version] : resolved) {
    RunResult r = run_korvel({"--json", "pip", "install", operand}, o);
    EXPECT_EQ(r.status, 0) << operand << r.out << r.err;
    const CommandOutput installed = printed_in(venv, "kvdemo", "VERSION");
    EXPECT_EQ(installed.stdout_text, version + "\n") << operand << installed.stderr_text;
    uninstall_from(venv, "kvdemo");
  }
  for (const auto& request : server.requests()) {
    EXPECT_TRUE(request.path == "/pypi/kvdemo/json" || request.path.starts_with("/files/")) << request.path;
  }

  // No release satisfies (a pre-release only when a clause names one):
  // nothing is fetched in its place.
  const std::size_t wheel_requests = server.requests().size();
  for (const std::string operand : {"kvdemo==3.*", "kvdemo<2,!=1.0.*"}) {
    RunResult none = run_korvel({"--json", "pip", "install", operand}, o);
    EXPECT_EQ(none.status, 1) << none.out << none.err;
    const auto none_lines = package_json_lines(none.out);
    ASSERT_EQ(none_lines.size(), 1u) << none.out;
    EXPECT_EQ(none_lines[0]["message"], "Failed to resolve PyPI package: pip:" + operand);
  }
  EXPECT_EQ(server.requests().size(), wheel_requests + 2);

  for (const std::string clause : {">=1.0.*", "~=1", "==1.0.*.*", "<1.0+local", "~=1.0.*", "==1.0.post1.*"}) {
    RunResult r = run_korvel({"--json", "pip", "install", "kvdemo" + clause}, o);
    EXPECT_EQ(r.status, 2) << clause << r.out << r.err;
    const auto lines = package_json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["message"], "invalid version clause: \"" + clause + "\"") << lines[0];
  }
  EXPECT_EQ(server.requests().size(), wheel_requests + 2);
}

TEST_F(PackageE2E, BrewRefusesWhatIsNoFormulaNameBeforeBrewRuns) {
  std::filesystem::create_directories(dir_ / "bin");
  const std::filesystem::path calls = dir_ / "brew-calls";
  write_file(dir_ / "bin" / "brew", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" +
                                        calls.string() + "'\necho >> '" + calls.string() + "'\n");
  std::filesystem::permissions(dir_ / "bin" / "brew", std::filesystem::perms::owner_all);
  write_file(dir_ / "evil.rb", "system 'touch pwned'\n");
  TestServer server(Json{{"routes", Json::object()}});
  RunOptions o = options(server.origin(), (dir_ / "bin").string() + ":" + kSystemPath);
  o.cwd = dir_.path().string();
  const std::vector<std::vector<std::string>> commands = {
      {"install", "./evil.rb"},       {"install", (dir_ / "evil.rb").string()},
      {"install", "https://example.invalid/evil.rb"}, {"install", "../../x"},
      {"install", "file:x"},          {"install", "wget\x1f"},
      {"install", "--", "--eval-all"}, {"upgrade", "evil.rb"}};
  for (const auto& command : commands) {
    std::vector<std::string> args{"--json", "brew"};
    args.insert(args.end(), command.begin(), command.end());
    RunResult r = run_korvel(args, o);
    EXPECT_EQ(r.status, 2) << command.back() << r.out << r.err;
    const auto lines = package_json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["event"], "error");
    std::string shown = command.back();  // a control character shows as its code point
    if (shown.ends_with('\x1f')) shown.replace(shown.size() - 1, 1, "\\u{1f}");
    EXPECT_EQ(lines[0]["message"], "invalid formula name: \"" + shown + "\"") << lines[0];
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(calls)) << read_file(calls);
}

TEST_F(PackageE2E, BrewWithAFakeBrewKeepsJsonLinesClean) {
  std::filesystem::create_directories(dir_ / "bin");
  write_file(dir_ / "bin" / "brew",
             "#!/bin/sh\ncase \"$1\" in\n  --cache) echo \"" + (dir_ / "cache").string() +
                 "/wget--1.0.x86_64_linux.bottle.tar.gz\" ;;\n  install) echo 'brew chatter'; echo 'more' >&2 ;;\nesac\n");
  std::filesystem::permissions(dir_ / "bin" / "brew", std::filesystem::perms::owner_all);
  write_file(dir_ / "bottle", "bottle bytes");
  TestServer server(Json{
      {"routes",
       {{"/api/formula/wget.json",
         {{"json",
           {{"versions", {{"stable", "1.0"}}},
            {"bottle",
             {{"stable",
               {{"files", {{"x86_64_linux", {{"url", "{origin}/b/wget"}, {"sha256", sha256_of_file(dir_ / "bottle")}}}}}}}}}}}}},
        {"/b/wget", {{"body_file", (dir_ / "bottle").string()}}}}}});
  RunResult r = run_korvel({"--json", "brew", "install", "wget"},
                           options(server.origin(), (dir_ / "bin").string() + ":" + kSystemPath));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = package_json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["subcommand"], "brew");
  EXPECT_EQ(lines[0]["target"], "wget");
  EXPECT_EQ(read_file(dir_ / "cache" / "wget--1.0.x86_64_linux.bottle.tar.gz"), "bottle bytes");
}

// A release asset of 180 bytes, a gzipped tar whose one member claims 1 TiB
// of holes around one byte: the install ends at once with an error naming the
// member, and its temporary directory (a 64 MiB file system) is left empty.
TEST_F(PackageE2E, InstallRefusesAnAssetThatWouldNotFit) {
  const SmallTmpfs disk(tmp(), 64 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::filesystem::path archive = dir_ / "bomb.tar.gz";
  make_archive(archive, "pax.tar.gz",
               {{{"name", "bomb.bin"}, {"data", "x"}, {"pax", {{"GNU.sparse.size", "1099511627776"}}}}});
  const std::string asset = "tool_1.0_linux_" + host_arch_word() + ".tar.gz";
  TestServer server(Json{
      {"routes",
       {{"/repos/owner/tool/releases/latest",
         {{"json",
           {{"tag_name", "v1.0"},
            {"assets", Json::array({{{"name", asset},
                                     {"browser_download_url", "{origin}/dl/" + asset},
                                     {"digest", "sha256:" + sha256_of_file(archive)}}})}}}}},
        {"/dl/" + asset, {{"body_file", archive.string()}, {"ranges", true}}}}}});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run_korvel({"--json", "install", "owner/tool"}, options(server.origin()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = package_json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["event"], "error");
  const std::string message = lines[0]["message"];
  EXPECT_NE(message.find("cannot extract member bomb.bin into "), std::string::npos) << message;
  EXPECT_NE(message.find(": it holds 1099511627776 bytes"), std::string::npos) << message;
  EXPECT_LT(disk.used_bytes(), 1u << 20);
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
  EXPECT_FALSE(std::filesystem::exists(home() / ".local" / "bin" / "tool"));
}

// An answer that nests an array 100,000 deep in an otherwise usable document
// (about 200 KB): each resolver treats it as a body that is not JSON, with
// its own error, and the run ends at exit 1; the copy of such a value once
// overflowed the stack.
TEST_F(PackageE2E, AnswersNestedTooDeepEndInTheResolversOwnError) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::filesystem::create_directories(dir_ / "bin");
  write_file(dir_ / "bin" / "brew", "#!/bin/sh\n[ \"$1\" = --cache ] && echo \"" + (dir_ / "cache").string() +
                                        "/wget--1.0.x86_64_linux.bottle.tar.gz\"\n");
  std::filesystem::permissions(dir_ / "bin" / "brew", std::filesystem::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    std::string route;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"install", "https://github.com/owner/tool/releases/tag/v1.0"},
       "/repos/owner/tool/releases/tags/v1.0",
       R"({"tag_name": "v1.0", "assets": [{"name": "tool_linux_x86_64.tar.gz", "nested": )" + deep + "}]}",
       "Release not found for owner/tool"},
      {{"pip", "install", "deep-pkg"},
       "/pypi/deep-pkg/json",
       R"({"info": {"version": "1.0"}, "urls": [{"filename": "deep_pkg-1.0-py3-none-any.whl", "nested": )" + deep +
           "}]}",
       "Failed to resolve PyPI package: pip:deep-pkg"},
      {{"brew", "install", "wget"},
       "/api/formula/wget.json",
       R"({"versions": {"stable": "1.0"}, "bottle": {"stable": {"files": {"x86_64_linux": )" + deep + "}}}}",
       "No pre-built bottles available for wget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    TestServer server(Json{{"routes", {{c.route, {{"body", c.body}, {"headers", {{"Content-Type", "application/json"}}}}}}}});
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_korvel(args, options(server.origin(), (dir_ / "bin").string() + ":" + kSystemPath));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    ASSERT_FALSE(server.requests_for(c.route).empty());
    const auto lines = package_json_lines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out << r.err.substr(0, 2000);
    if (lines.size() != 1u) continue;
    EXPECT_EQ(lines[0]["event"], "error");
    EXPECT_EQ(lines[0]["message"], c.error);
  }
}

}  // namespace
}  // namespace korvel::test
