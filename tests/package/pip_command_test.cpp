// The pip command against fake uv and python3 programs and a loopback
// PyPI-shaped JSON API serving the wheels.
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "package/pip_command.h"
#include "package/pip_names.h"
#include "package/pip_pins.h"
#include "package/pip_requirement.h"
#include "core/quoted_form.h"
#include "package_fixture.h"

namespace korvel {
namespace {

using test::FakeTools;
using Json = nlohmann::json;

TEST(PipNames, StripPrefixKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pip:Requests", "Requests"}, {"PIP/requests", "requests"}, {"PyPI:requests", "requests"},
      {"pypi/x>=1", "x>=1"},        {"requests", "requests"},      {"pipx", "pipx"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_pip_prefix(in), want) << in;
}

TEST(PipNames, NormalizeTakesTheLeadingNameRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Requests>=2.0", "requests"}, {"Foo_Bar", "foo-bar"}, {"foo.bar", "foo-bar"}, {"a__b", "a--b"},
      {"pytest ; extra == 'test'", "pytest"}, {">=1", ""}, {"", ""}, {"zope.interface[x]", "zope-interface"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_package_name(in), want) << in;
}

TEST(PipRequirement, OnlyANameWithExtrasAndVersionClausesIsARequirement) {
  using namespace std::string_literals;
  const std::vector<std::string> refused = {
      "/tmp/x.whl", "./pkg.whl", "~", "@", "", "-x", "pkg.", "pkg/../x.whl", "pkg @ https://example.invalid/p.whl",
      // Names pip would take for a local archive file, whatever the case.
      "evil-1.0-py3-none-any.whl", "evil-1.0.ZIP", "evil-1.0.tar.gz", "evil.tgz", "evil.tar", "evil.tar.bz2",
      "evil.TBZ", "evil.tar.xz", "evil.txz", "evil.tlz", "evil.tar.lz", "evil.tar.lzma", "evil.whl>=1.0",
      "evil.zip[extra]", "evil.tar.zst", "kvdemo==1.0.zip", "kvdemo[x.whl]",
      // Whatever stands before the suffix: a browser's second download, marks, brackets.
      "kvdemo (1).zip", "kvdemo!.tar.gz", "kvdemo[x].zip", "kvdemo~1.tgz", "kvdemo,.tar", "KVDEMO (1).ZIP",
      " kvdemo (1).zip ", "kvdemo (1).zip[x]", "kvdemo (1).zip ; python_version > '3'",
      // Control characters Python's strip() removes and ours keeps; markers; URLs and their parts.
      "kvdemo!.tar.gz\x1f", "kvdemo!.tar.gz\x1c", "kvdemo!.tar.gz\x1e", "kvdemo!.tar.gz\x1f;python_version>'0'",
      "kvdemo\x1f", "kvdemo==1.0\n", "kvdemo\0"s, "x ; python_version < '4'", "kvdemo;python_version>'0'",
      "file:kvdemo", "file:kvdemo ; python_version>'0'", "file:kvdemo-6.6.tar.gz#egg=kvdemo",
      "file:kvdemo-6.6.tar.gz?", "file:kvdemo-6.6-py3-none-any.whl#x", "file:%2Ftmp%2Fd%2Fkvdemo", "kvdemo#x",
      "kvdemo?", "kvdemo@1", "git+https://h/kvdemo",
      // Blanks anywhere but around operators and commas; empty or unclosed parts.
      " kvdemo", "kvdemo ", "kvdemo\t>=1", "kvdemo>=1.0 ", "kvdemo [zip]", "kvdemo[ zip]", "kvdemo[zip ]",
      "kvdemo[]", "kvdemo[zip", "kvdemo()", "kvdemo(>=1", "kvdemo>=1)", "kvdemo>=", "kvdemo>=1,", "kvdemo=1",
      "kvdemo>=1 2", "kvdemo (>=1) x", "kv demo", "kvdemo\u00a0", "\uff4bvdemo", "kvdémo"};
  for (const std::string& operand : refused) {
    Result<PipRequirement> req = parse_pip_requirement(operand);
    ASSERT_FALSE(req) << operand << " read as " << req->text();
    EXPECT_EQ(req.error(), Outcome::usage(fmt::format("invalid package name: {}", quoted_form(operand))));
  }
  EXPECT_EQ(parse_pip_requirement("./pkg.whl").error().message(), "invalid package name: \"./pkg.whl\"");

  // What is accepted reaches pip in one spelling: no blanks, no parentheses.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"kvdemo", "kvdemo"}, {"kvdemo[zip]", "kvdemo[zip]"}, {"kvdemo==1.0", "kvdemo==1.0"},
      {"kvdemo>=1.0,<2", "kvdemo>=1.0,<2"}, {"kvdemo (>=1.0)", "kvdemo>=1.0"}, {"Kv_Demo.x", "Kv_Demo.x"},
      {"kvdemo~=1.0", "kvdemo~=1.0"}, {"Requests >= 2.0 , < 3", "Requests>=2.0,<3"}, {"a", "a"},
      {"zope.interface[x , y_z]!=1.*", "zope.interface[x,y_z]!=1.*"}, {"kvdemo ( >=1.0 , <2 )", "kvdemo>=1.0,<2"},
      {"kvdemo===1!2.0+local_1", "kvdemo===1!2.0+local_1"}, {"kvdemo<=2,>1.0-1", "kvdemo<=2,>1.0-1"},
      {"ziptool", "ziptool"}, {"backports.tarfile", "backports.tarfile"}, {"pkg.whlx", "pkg.whlx"},
      {"tar", "tar"}, {"lz4", "lz4"}};
  for (const auto& [operand, text] : accepted) {
    Result<PipRequirement> req = parse_pip_requirement(operand);
    ASSERT_TRUE(req) << operand;
    EXPECT_EQ(req->text(), text) << operand;
  }
  // Clauses pip does not read are refused, naming the clause.
  const std::vector<std::pair<std::string, std::string>> unread = {
      {"kvdemo>=1.0.*", ">=1.0.*"}, {"kvdemo~=1", "~=1"}, {"kvdemo (==1.0.*.*)", "==1.0.*.*"},
      {"kvdemo>=1,<1.0+local", "<1.0+local"}, {"kvdemo==1.0rc1.*", "==1.0rc1.*"}, {"kvdemo==x", "==x"}};
  for (const auto& [operand, clause] : unread) {
    Result<PipRequirement> req = parse_pip_requirement(operand);
    ASSERT_FALSE(req) << operand;
    EXPECT_EQ(req.error(), Outcome::usage("invalid version clause: \"" + clause + "\"")) << operand;
  }
  const PipRequirement parts = *parse_pip_requirement("Kv.Demo[a,b] (>=1.0, <2)");
  EXPECT_EQ(parts, (PipRequirement{"Kv.Demo", {"a", "b"}, {{">=", "1.0"}, {"<", "2"}}}));
  EXPECT_EQ(parts.project_text(), "Kv.Demo>=1.0,<2");
}

// The version pip reads from a distribution file's name, for the project it
// is to be a file of; nothing where pip would read another project, no
// version, or a version that is not PEP 440 written plainly.
TEST(PipPins, TheVersionIsReadFromTheFileNameAsPipReadsIt) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"demo-1.0-py3-none-any.whl", "demo", "1.0"},
      {"kv_demo_x-2.1rc1-py3-none-any.whl", "Kv_Demo.x", "2.1rc1"},
      {"demo-1.0-7-cp311-cp311-manylinux_2_17_x86_64.whl", "demo", "1.0"},
      {"demo-1.0_1-py3-none-any.whl", "demo", "1.0-1"},
      {"python-dateutil-2.8.2.tar.gz", "python_dateutil", "2.8.2"},
      {"demo-1!1.0+local.zip", "demo", "1!1.0+local"},
      {"dep-one-1.0-py3-none-any.whl", "dep-one", std::nullopt},  // pip reads project "dep"
      {"demo-1.0-py3-none-any.whl", "other", std::nullopt},
      {"demo-latest-py3-none-any.whl", "demo", std::nullopt},
      {"demo-1.0 x-py3-none-any.whl", "demo", std::nullopt},
      {"demo-1.0-py3-any.whl", "demo", std::nullopt},
      {"demo-1.0.exe", "demo", std::nullopt},
      {"demo-.tar.gz", "demo", std::nullopt},
      {"demo-1.0-py3-none-any.whl", "demo 1", std::nullopt}};
  for (const auto& [file, project, version] : cases) {
    EXPECT_EQ(distribution_version(file, project), version) << file << " of " << project;
  }
}

TEST(PipNames, PythonVersionAndInstalledList) {
  EXPECT_EQ(parse_python_version("3.11\n"), (PythonVersion{3, 11}));
  EXPECT_EQ(parse_python_version("+3.+9"), (PythonVersion{3, 9}));
  EXPECT_FALSE(parse_python_version("3.11.4"));
  EXPECT_FALSE(parse_python_version(""));
  EXPECT_FALSE(parse_python_version("3"));
  EXPECT_EQ(parse_installed_list("Package Version\n------- -------\nFoo_Bar 1.0\n\nzope.interface 5\n"),
            (std::set<std::string>{"foo-bar", "zope-interface"}));
}

// What the loader of musl 1.2.3 prints when run without a program.
constexpr const char* kMuslLoaderText =
    "musl libc (x86_64)\nVersion 1.2.3\nDynamic Program Loader\n"
    "Usage: /lib/ld-musl-x86_64.so.1 [options] [--] pathname [args]\n\n";

TEST(PipNames, InterpreterProbeReadsTheVersionAndTheCLibrary) {
  struct Case {
    std::string output;
    std::optional<PythonVersion> python;
    CLibrary libc;
  };
  const Case cases[] = {
      {"3.12\nglibc 2.36\n", PythonVersion{3, 12}, {CLibraryFamily::glibc, CLibraryVersion{2, 36}}},
      {std::string("3.11\n") + kMuslLoaderText, PythonVersion{3, 11}, {CLibraryFamily::musl, CLibraryVersion{1, 2}}},
      {"3.12\nmusl libc (aarch64)\n", PythonVersion{3, 12}, {CLibraryFamily::musl, std::nullopt}},
      {"3.12\nglibc \n", PythonVersion{3, 12}, {CLibraryFamily::glibc, std::nullopt}},
      {"3.12\nglibc 2.x\n", PythonVersion{3, 12}, {CLibraryFamily::glibc, std::nullopt}},
      {"3.12\n", PythonVersion{3, 12}, {}},
      {"3.12\nlibc 2.36\n", PythonVersion{3, 12}, {}},
      {"Python 3.12\nglibc 2.17\n", std::nullopt, {CLibraryFamily::glibc, CLibraryVersion{2, 17}}},
      {"", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const InterpreterProbe probe = parse_interpreter_probe(c.output);
    EXPECT_EQ(probe.python, c.python) << c.output;
    EXPECT_EQ(probe.libc, c.libc) << c.output;
  }
}

// The real interpreter, in a directory of the user's, with and without the
// user's own PYTHONSAFEPATH and with PYTHONPATH entries that name that
// directory: the scripts korvel hands it start with the module path that
// "-P" gives (no entry for where it runs, every PYTHONPATH entry kept).
TEST(PipNames, TheInterpretersScriptsLeaveOutOnlyItsWorkingDirectory) {
  SystemProcessRunner runner;
  auto version = runner.run_process({"python3", {"-c", "import sys; print(sys.version_info >= (3, 11))"}, {}, {}});
  if (!version || version->stdout_text != "True\n") GTEST_SKIP() << "no python3 of 3.11 or later to compare with";
  test::TempDir dir;
  for (const std::optional<std::string>& safe : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    for (const std::optional<std::string>& pythonpath :
         {std::optional<std::string>(), std::optional<std::string>(":x"), std::optional<std::string>(".")}) {
      SCOPED_TRACE(safe.value_or("-") + " " + pythonpath.value_or("-"));
      test::ScopedEnv safe_env("PYTHONSAFEPATH", safe);
      test::ScopedEnv path_env("PYTHONPATH", pythonpath);
      const std::string print = "print(sys.path)";
      auto ours = runner.run_process({"python3", {"-c", std::string(kPythonScriptStart) + print}, {}, dir.path().string()});
      auto reference = runner.run_process({"python3", {"-P", "-c", "import sys; " + print}, {}, dir.path().string()});
      ASSERT_TRUE(ours && reference && ours->exit_code == 0) << (ours ? ours->stderr_text : "");
      EXPECT_EQ(ours->stdout_text, reference->stdout_text);
    }
  }
}

// The real interpreter on this machine says what getconf says of glibc; a musl
// loader installed beside it (Debian's musl package) does not change that, and
// its own text reads as musl.
TEST(PipNames, TheRealInterpreterReportsItsCLibrary) {
  SystemProcessRunner runner;
  auto getconf = runner.run_process({"getconf", {"GNU_LIBC_VERSION"}, {}, {}});
  if (!getconf || getconf->exit_code != 0) GTEST_SKIP() << "no glibc here";
  const InterpreterProbe expected = parse_interpreter_probe("0.0\n" + getconf->stdout_text);
  ASSERT_EQ(expected.libc.family, CLibraryFamily::glibc) << getconf->stdout_text;
  ASSERT_TRUE(expected.libc.version) << getconf->stdout_text;

  PackageContext ctx = test::loopback_package_context("http://127.0.0.1:9");
  const InterpreterProbe probe = probe_interpreter(ctx, {"python3"});
  ASSERT_TRUE(probe.python);
  EXPECT_EQ(probe.libc, expected.libc);

  for (const auto& entry : std::filesystem::directory_iterator("/lib")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("ld-musl-")) continue;
    auto loader = runner.run_process({entry.path().string(), {}, {}, {}});
    ASSERT_TRUE(loader);
    const InterpreterProbe musl = parse_interpreter_probe("3.12\n" + loader->stderr_text);
    EXPECT_EQ(musl.libc.family, CLibraryFamily::musl) << loader->stderr_text;
    EXPECT_TRUE(musl.libc.version) << loader->stderr_text;
  }
}

// A PyPI-shaped service: a project document per package and its wheel.
struct IndexPackage {
  std::string name;
  std::vector<std::string> requires_dist;
  std::string wheel_bytes;
  bool bad_digest = false;
  std::string file = {};  // the file's name; empty: "{name}-1.0-py3-none-any.whl"
};

Json pypi_scenario(const std::vector<IndexPackage>& packages) {
  Json routes = Json::object();
  for (const IndexPackage& p : packages) {
    std::string file = p.file;
    if (file.empty()) {  // a "-" of the name written "_", as wheels name it
      file = p.name + "-1.0-py3-none-any.whl";
      std::replace(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(p.name.size()), '-', '_');
    }
    const std::string digest = p.bad_digest ? std::string(64, '0') : test::sha256_text(p.wheel_bytes);
    Json doc = {{"info", {{"version", "1.0"}, {"requires_dist", p.requires_dist}}},
                {"urls", Json::array({{{"filename", file},
                                       {"url", "{origin}/files/" + file},
                                       {"packagetype", "bdist_wheel"},
                                       {"digests", {{"sha256", digest}}}}})}};
    routes["/pypi/" + p.name + "/json"] = {{"json", doc}};
    routes["/files/" + file] = {{"body", p.wheel_bytes}};
  }
  return {{"routes", routes}};
}

// python3 answering its probes: version 3.11, and from pip's script (its
// arguments after it) an installed list, and an install that records which
// wheels the wheelhouse held and the lines of the requirements (-r) and
// constraints (-c) files it was handed.
constexpr const char* kPythonAnswers = R"(
case "$1" in
  -c)
    if [ $# = 2 ]; then echo 3.11; fi
    shift 2
    if [ "$1" = list ]; then printf 'Package Version\n------- -------\nInstalled_Dep 1.0\n'; fi
    if [ "$1" = install ]; then
      for f in "$4"/*; do printf 'WHEEL %s\n' "${f##*/}" >> "$FAKE_TOOL_LOG"; done
      prev=
      for a in "$@"; do
        case "$prev" in
          -r|-c) while IFS= read -r line; do printf 'PIN %s %s\n' "$prev" "$line"; done < "$a" >> "$FAKE_TOOL_LOG" ;;
        esac
        prev=$a
      done
    fi ;;
esac
)";

// The PIN lines of the log, in order.
std::vector<std::string> pin_lines(const std::string& log) {
  std::vector<std::string> pins;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("PIN ")) pins.push_back(line.substr(4));
  }
  return pins;
}

class PipCommandTest : public ::testing::Test {
 protected:
  void serve(const std::vector<IndexPackage>& packages) {
    server = std::make_unique<test::TestServer>(pypi_scenario(packages));
  }
  Result<PackageReport> run(const std::string& package, bool upgrade = false) {
    PackageContext ctx = test::loopback_package_context(server->origin());
    return test::drive_package_task(pip_command(package, ctx, upgrade));
  }

  test::ScopedEnv no_venv{"VIRTUAL_ENV", std::nullopt};
  std::unique_ptr<test::TestServer> server;
};

TEST_F(PipCommandTest, WalksDependenciesDepthFirstAndInstallsFromTheWheelhouseAlone) {
  serve({{"demo", {"dep-one>=1", "Installed_Dep", "Dep.Two ; extra == 'test'", "missing-dep"}, "demo-wheel"},
         {"dep-one", {"demo", "dep_two"}, "one-wheel"},
         {"dep-two", {}, "two-wheel"},
         {"installed-dep", {}, "never"}});
  FakeTools tools({"python3"});
  tools.answer("python3", kPythonAnswers);

  Result<PackageReport> report = run("pip:demo");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->exit_code, 0);
  EXPECT_TRUE(report->success);

  const auto calls = test::args_of(tools.calls(), "python3");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--version"}));
  EXPECT_EQ(calls[1][0], "-c");
  // pip's script, logged by its first line.
  const std::string pip = kPipScript.substr(0, kPipScript.find('\n'));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"-c", pip, "list", "--isolated"}));
  const std::string wheelhouse = calls[3].at(5);
  ASSERT_EQ(calls[3].size(), 11u);
  EXPECT_EQ(calls[3], (std::vector<std::string>{"-c", pip, "install", "--no-index", "--find-links", wheelhouse,
                                                "--isolated", "-r", calls[3][8], "-c", calls[3][10]}));
  // The requested package pinned to its file's version, each fetched
  // dependency held to its own by a constraint; no hashes, which pip would
  // demand of the dependencies too.
  EXPECT_EQ(pin_lines(tools.log_text()),
            (std::vector<std::string>{"-r demo==1.0", "-c dep-two==1.0", "-c dep-one==1.0"}));
  EXPECT_FALSE(std::filesystem::exists(calls[3][8]));
  EXPECT_TRUE(std::filesystem::path(wheelhouse).filename().string().starts_with(".tmp"));
  EXPECT_FALSE(std::filesystem::exists(wheelhouse));
  const std::string log = tools.log_text();
  for (const char* wheel : {"demo-1.0", "dep_one-1.0", "dep_two-1.0"}) {
    EXPECT_NE(log.find(std::string("WHEEL ") + wheel), std::string::npos) << wheel;
  }
  EXPECT_EQ(log.find("WHEEL installed_dep"), std::string::npos);

  // Depth first, last listed first: Dep.Two (seen once, by its first spelling) before dep-one.
  std::vector<std::string> fetched;
  for (const auto& r : server->requests()) {
    // The engine's probe and its download each ask once.
    if (r.path.starts_with("/files/") && (fetched.empty() || fetched.back() != r.path)) fetched.push_back(r.path);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"/files/demo-1.0-py3-none-any.whl",
                                               "/files/dep_two-1.0-py3-none-any.whl",
                                               "/files/dep_one-1.0-py3-none-any.whl"}));
}

// pip is handed the requirement rebuilt from its parts, whatever the typed
// spelling, pinned to the version of the file chosen by the name and the
// clauses, with that file's hash; a file alone in the wheelhouse is checked
// by its hash.
TEST_F(PipCommandTest, PipReceivesTheRebuiltRequirementPinnedToItsVerifiedFile) {
  serve({{"demo", {}, "demo-wheel"}});
  FakeTools tools({"python3"});
  tools.answer("python3", kPythonAnswers);
  const std::string hash = " --hash=sha256:" + test::sha256_text("demo-wheel");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pip:demo (>=1.0)", "demo==1.0"}, {"demo[zip , x]", "demo[zip,x]==1.0"}, {"pypi:demo >= 0.5 , < 2", "demo==1.0"}};
  for (const auto& [operand, pinned] : cases) {
    std::filesystem::remove(tools.root() / "calls.log");
    Result<PackageReport> report = run(operand);
    ASSERT_TRUE(report) << operand << ": " << report.error().text();
    const auto calls = test::args_of(tools.calls(), "python3");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().at(2), "install");
    EXPECT_EQ(std::vector<std::string>(calls.back().begin() + 6, calls.back().end() - 1),
              (std::vector<std::string>{"--isolated", "--require-hashes", "-r"}));
    EXPECT_EQ(pin_lines(tools.log_text()), std::vector<std::string>{"-r " + pinned + hash}) << operand;
  }
}

TEST_F(PipCommandTest, UvInstallsAndUpgradesWithTheInterpreterOnlyInsideAVirtualEnvironment) {
  serve({{"demo", {}, "demo-wheel"}});
  FakeTools tools({"uv"});
  tools.answer("uv", "[ \"$1\" = --version ] && echo 'uv 0.4'\n");
  ASSERT_TRUE(run("demo", true));
  auto calls = test::args_of(tools.calls(), "uv");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"pip", "list", "--python", "python3"}));
  ASSERT_EQ(calls[2].size(), 9u);
  EXPECT_EQ(calls[2], (std::vector<std::string>{"pip", "install", "--no-index", "--find-links", calls[2].at(4),
                                                "--upgrade", "--require-hashes", "-r", calls[2][8]}));

  test::ScopedEnv venv("VIRTUAL_ENV", (tools.root() / "venv").string());
  tools.add(tools.root() / "venv" / "bin" / "python");
  ASSERT_TRUE(run("demo"));
  calls = test::args_of(tools.calls(), "uv");
  const std::string python = (tools.root() / "venv" / "bin" / "python").string();
  ASSERT_EQ(calls.back().size(), 10u);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"pip", "install", "--no-index", "--find-links",
                                                    calls.back().at(4), "--python", python, "--require-hashes", "-r",
                                                    calls.back()[9]}));
  // The interpreter of the environment answers the version probe.
  EXPECT_EQ(test::args_of(tools.calls(), "python").size(), 1u);
}

// uv reads a uv.toml or a pyproject.toml's [tool.uv] in the working directory
// and above it, and UV_* variables, and pip its configuration files and PIP_*
// variables, any of which could change what they install: every run is told
// to read no file and sees none of those variables. The fakes answer only
// when that holds.
TEST_F(PipCommandTest, UvAndPipReadNoConfigurationOfTheUsers) {
  serve({{"demo", {}, "demo-wheel"}});
  test::ScopedEnv uv_links("UV_FIND_LINKS", "/elsewhere");
  test::ScopedEnv pip_links("PIP_FIND_LINKS", "/elsewhere");
  test::ScopedEnv pip_config("PIP_CONFIG_FILE", "/elsewhere/pip.conf");
  FakeTools tools({"uv"});
  tools.answer("uv", "[ \"$UV_NO_CONFIG\" = 1 ] && [ -z \"${UV_FIND_LINKS+x}\" ] || exit 9\n"
                     "[ \"$1\" = --version ] && echo 'uv 0.4'\n");
  ASSERT_TRUE(run("demo"));
  EXPECT_EQ(test::args_of(tools.calls(), "uv").size(), 3u);

  FakeTools python({"python3"});
  python.answer("python3", std::string("[ \"$PIP_CONFIG_FILE\" = /dev/null ] && [ -z \"${PIP_FIND_LINKS+x}\" ] || exit 9\n") +
                               kPythonAnswers);
  ASSERT_TRUE(run("demo"));
  EXPECT_EQ(test::args_of(python.calls(), "python3").size(), 4u);
}

TEST_F(PipCommandTest, AVirtualEnvironmentsInterpreterRunsEveryStepWithoutUv) {
  serve({{"demo", {}, "demo-wheel"}});
  FakeTools tools({});
  tools.add(tools.root() / "venv" / "bin" / "python");
  test::ScopedEnv venv("VIRTUAL_ENV", (tools.root() / "venv").string());
  ASSERT_TRUE(run("demo"));
  const auto calls = test::args_of(tools.calls(), "python");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].at(2), "install");
  EXPECT_EQ(std::find(calls[3].begin(), calls[3].end(), "--python"), calls[3].end());
}

// An index whose every package needs another: the walk ends with the bound's
// error after a bounded number of packages, and nothing is installed.
TEST_F(PipCommandTest, ADependencyChainEndsAtItsBound) {
  std::vector<IndexPackage> chain;
  for (int i = 0; i < 1000; ++i) {
    chain.push_back({fmt::format("p{}", i), {fmt::format("p{}", i + 1)}, fmt::format("wheel {}", i)});
  }
  serve(chain);
  FakeTools tools({"python3"});
  tools.answer("python3", kPythonAnswers);
  Result<PackageReport> report = run("pip:p0");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "Dependency chain of p0 is longer than 100 packages");
  EXPECT_EQ(server->requests_for("/pypi/p101/json").size(), 0u);
  EXPECT_EQ(tools.log_text().find("WHEEL"), std::string::npos);
}

TEST_F(PipCommandTest, ADependencyFailingItsDigestEndsTheRunAndLeavesNothing) {
  serve({{"demo", {"bad-dep"}, "demo-wheel"}, {"bad-dep", {}, "bad-wheel", true}});
  FakeTools tools({"python3"});
  tools.answer("python3", kPythonAnswers);
  Result<PackageReport> report = run("demo");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_EQ(report.error().exit_status(), 3);
  const auto calls = test::args_of(tools.calls(), "python3");
  for (const auto& c : calls) EXPECT_NE(c.size() > 2 ? c[2] : "", "install");
  ASSERT_GE(calls.size(), 3u);
}

TEST_F(PipCommandTest, RootFailuresAndInstallFailuresEndTheRun) {
  serve({{"demo", {}, "demo-wheel"}});
  FakeTools tools({"python3"});
  tools.answer("python3", "[ \"$3\" = install ] && { echo '  boom  ' >&2; exit 1; }\n");
  Result<PackageReport> report = run("demo");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), Outcome::failure("boom"));

  tools.answer("python3", "[ \"$3\" = install ] && exit 7\n");
  report = run("demo");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), Outcome::failure("pip install failed with exit code 7"));

  report = run("absent");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), OutcomeKind::Failure);
  EXPECT_EQ(report.error().message(), "Failed to resolve PyPI package: pip:absent");

  // A file whose name pip reads as another project's: no version to pin it
  // by, and pip is not run.
  {
    test::ScopedEnv system_path("PATH", "/usr/bin:/bin");  // the server's own interpreter, not the fake
    serve({{"demo", {}, "demo-wheel", false, "other-1.0-py3-none-any.whl"}});
  }
  std::filesystem::remove(tools.root() / "calls.log");
  report = run("demo");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            Outcome::failure("no version of demo can be read from the file name \"other-1.0-py3-none-any.whl\""));
  for (const auto& c : test::args_of(tools.calls(), "python3")) EXPECT_NE(c.size() > 2 ? c[2] : "", "install");
}

TEST_F(PipCommandTest, NoInstallerAndRefusedOperandsStartNothingUseful) {
  serve({});
  FakeTools tools({});
  Result<PackageReport> report = run("demo");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), Outcome::missing_dependency("neither uv nor a Python interpreter is available"));

  report = run("pip:/tmp/x.whl");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), Outcome::usage("invalid package name: \"/tmp/x.whl\""));

  // Refused before any program starts and before any request.
  FakeTools present({"python3", "uv"});
  report = run("pip:file:demo ; python_version>'0'");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), OutcomeKind::Usage);
  EXPECT_TRUE(present.calls().empty());
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace korvel
