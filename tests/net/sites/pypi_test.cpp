#include "net/sites/pypi.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "site_documents.h"
#include "support/fake_site_fetcher.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeSiteFetcher;

using test::project_doc;
using test::pypi_file;
using test::requests_files;

struct PypiFixture : ::testing::Test {
  std::shared_ptr<FakeSiteFetcher> fetcher = std::make_shared<FakeSiteFetcher>();
  PypiResolver resolver = new_pypi_resolver(fetcher, nullptr);
  ResolverSettings settings;

  PypiFixture() { resolver.api_base = "http://127.0.0.1:9"; }

  std::string api(const std::string& path) const { return resolver.api_base + path; }

  Result<std::vector<ResolvedTarget>> resolve(const std::string& reference) {
    Runtime rt;
    return rt.block_on(resolve_pypi(resolver, settings, reference));
  }
  // The one target of a resolution that must succeed.
  ResolvedTarget resolve_one(const std::string& reference) {
    auto r = resolve(reference);
    if (!r) ADD_FAILURE() << r.error().text();
    if (!r || r->size() != 1) return {};
    return r->front();
  }
  void expect_failure(const std::string& reference) {
    auto r = resolve(reference);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Outcome::failure("Failed to resolve PyPI package: " + reference));
  }
};

TEST_F(PypiFixture, PinnedVersionReadsItsReleaseDocument) {
  json release{{"info", {{"name", "requests"}, {"version", "2.31.0"}}}, {"urls", requests_files("2.31.0", 62574)}};
  fetcher->serve_json(api("/pypi/requests/2.31.0/json"), release);
  settings.request_timeout = 7s;

  ResolvedTarget t = resolve_one("pip:requests==2.31.0");
  EXPECT_EQ(t.url, "https://files.pythonhosted.org/packages/f9/9b/requests-2.31.0-py3-none-any.whl");
  EXPECT_EQ(t.filename, "requests-2.31.0-py3-none-any.whl");
  EXPECT_EQ(t.size, 62574u);
  EXPECT_EQ(t.digest, "sha256:" + fmt::format("{:0>64}", 62574));
  EXPECT_TRUE(t.headers.empty());
  EXPECT_EQ(t.reserved, 255);
  EXPECT_EQ(t.kind, TargetKind::Pypi);

  ASSERT_EQ(fetcher->calls().size(), 1u);
  EXPECT_EQ(fetcher->calls()[0].url, api("/pypi/requests/2.31.0/json"));
  EXPECT_TRUE(fetcher->calls()[0].headers.empty());
  EXPECT_EQ(fetcher->calls()[0].timeout, 7s);
}

TEST_F(PypiFixture, AskedPaths) {
  const std::pair<const char*, const char*> rows[] = {
      {"pip:Foo_Bar", "/pypi/foo-bar/json"},
      {"pypi:Foo__Bar.baz", "/pypi/foo-bar-baz/json"},
      {"pip:requests@2", "/pypi/requests/2/json"},
      {"https://pypi.org/project/requests/2.31.0/", "/pypi/requests/2.31.0/json"},
  };
  for (auto [reference, path] : rows) {
    (void)resolve(reference);
    ASSERT_FALSE(fetcher->calls().empty());
    EXPECT_EQ(fetcher->calls().back().url, api(path)) << reference;
  }
}

TEST_F(PypiFixture, DefaultsToTheRealServiceAndPlatform) {
  const PypiResolver fresh = new_pypi_resolver(fetcher, nullptr);
  EXPECT_EQ(fresh.api_base, "https://pypi.org");
  EXPECT_EQ(fresh.platform.os, "win32");
  EXPECT_EQ(fresh.platform.arch, "x86_64");
  EXPECT_EQ(fresh.platform.python_major, 3u);
  EXPECT_EQ(fresh.platform.python_minor, 12u);
  EXPECT_EQ(ResolverSettings{}.request_timeout, 15s);

  ResolverSettings with_python;
  with_python.target_python = PythonVersion{3, 11};
  const PypiPlatform host = pypi_platform(with_python, "linux", "aarch64");
  EXPECT_EQ(host.os, "linux");
  EXPECT_EQ(host.arch, "aarch64");
  EXPECT_EQ(host.python_minor, 11u);
}

TEST_F(PypiFixture, ConstraintMetByTheLatestUsesItsFiles) {
  json releases{{"2.31.0", requests_files("2.31.0", 100)}, {"2.32.3", requests_files("2.32.3", 200)}};
  fetcher->serve_json(api("/pypi/requests/json"), project_doc("2.32.3", releases));
  EXPECT_EQ(resolve_one("pip:requests>=2.0,<3").filename, "requests-2.32.3-py3-none-any.whl");
}

TEST_F(PypiFixture, ConstraintPicksTheGreatestFinalReleaseWithFiles) {
  json releases{{"1.9", requests_files("1.9", 1)},
                {"2.0.0", requests_files("2.0.0", 2)},
                {"2.31.0", requests_files("2.31.0", 3)},
                {"2.31.0.post1", requests_files("2.31.0.post1", 4)},
                {"2.32.3", json::array()},  // no files
                {"2.33.0rc1", requests_files("2.33.0rc1", 5)},
                {"2.33.0.dev1", requests_files("2.33.0.dev1", 6)},
                {"3.0.0", requests_files("3.0.0", 7)}};
  fetcher->serve_json(api("/pypi/requests/json"), project_doc("3.0.0", releases));
  EXPECT_EQ(resolve_one("pip:requests>=2.0, <3").filename, "requests-2.31.0.post1-py3-none-any.whl");
  EXPECT_EQ(resolve_one("pip:requests~=2.0,!=2.31.*").filename, "requests-2.0.0-py3-none-any.whl");
}

TEST_F(PypiFixture, EqualVersionsTakeTheLaterKey) {
  json releases{{"1.0", requests_files("1.0", 1)}, {"1.0.0", requests_files("1.0.0", 2)},
                {"2.0", requests_files("2.0", 3)}};
  fetcher->serve_json(api("/pypi/requests/json"), project_doc("2.0", releases));
  EXPECT_EQ(resolve_one("pip:requests<2").filename, "requests-1.0.0-py3-none-any.whl");
}

// Constraints that rule out every release fail instead of installing the latest.
TEST_F(PypiFixture, ConstraintNoReleaseSatisfiesFails) {
  json releases{{"2.31.0", requests_files("2.31.0", 1)}, {"2.32.3", requests_files("2.32.3", 2)},
                {"9.0.0a1", requests_files("9.0.0a1", 3)}};
  fetcher->serve_json(api("/pypi/requests/json"), project_doc("2.32.3", releases));
  expect_failure("pip:requests>=9");
  expect_failure("pip:requests>=x");
}

TEST_F(PypiFixture, UnknownProjectAndFailedRequest) {
  expect_failure("pip:no-such-project");
  expect_failure("pip:");
  fetcher->serve_json(api("/pypi/broken/json"), json::array());
  expect_failure("pip:broken");

  const Outcome down = Outcome::failure("Request failed for x: connection refused");
  fetcher->fail(api("/pypi/requests/json"), down);
  auto r = resolve("pip:requests");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), down);
}

// numpy-like binary wheels for several interpreters and processors.
json numpy_files() {
  json files = json::array();
  for (const char* tag : {"cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64",
                          "cp312-cp312-macosx_14_0_arm64", "cp312-cp312-manylinux_2_17_aarch64.manylinux2014_aarch64",
                          "cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64",
                          "cp312-cp312-musllinux_1_1_x86_64", "cp312-cp312-win32", "cp312-cp312-win_amd64"}) {
    files.push_back(pypi_file(fmt::format("numpy-1.26.4-{}.whl", tag), "bdist_wheel", 1000 + files.size()));
  }
  files.push_back(pypi_file("numpy-1.26.4.tar.gz", "sdist", 15786129));
  return files;
}

TEST_F(PypiFixture, BestFileForTheHostPlatform) {
  fetcher->serve_json(api("/pypi/numpy/1.26.4/json"), json{{"info", {{"version", "1.26.4"}}}, {"urls", numpy_files()}});
  const std::pair<PypiPlatform, const char*> rows[] = {
      {{"linux", "x86_64", 3, 12}, "numpy-1.26.4-cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"},
      {{"linux", "aarch64", 3, 12}, "numpy-1.26.4-cp312-cp312-manylinux_2_17_aarch64.manylinux2014_aarch64.whl"},
      {{"linux", "x86_64", 3, 11}, "numpy-1.26.4-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"},
      {{"win32", "x86_64", 3, 12}, "numpy-1.26.4-cp312-cp312-win_amd64.whl"},
      // Nothing pip would install on 3.13: the source archive, not a 3.12 wheel.
      {{"linux", "x86_64", 3, 13}, "numpy-1.26.4.tar.gz"},
      {{"linux", "riscv64", 3, 12}, "numpy-1.26.4.tar.gz"},
      // The interpreter's C library: musl takes the musllinux wheel listed after
      // the manylinux one; a C library older than every wheel needs takes the source.
      {{"linux", "x86_64", 3, 12, {CLibraryFamily::musl, CLibraryVersion{1, 2}}},
       "numpy-1.26.4-cp312-cp312-musllinux_1_1_x86_64.whl"},
      {{"linux", "x86_64", 3, 12, {CLibraryFamily::musl, CLibraryVersion{1, 0}}}, "numpy-1.26.4.tar.gz"},
      {{"linux", "x86_64", 3, 12, {CLibraryFamily::glibc, CLibraryVersion{2, 17}}},
       "numpy-1.26.4-cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"},
      {{"linux", "x86_64", 3, 12, {CLibraryFamily::glibc, CLibraryVersion{2, 12}}}, "numpy-1.26.4.tar.gz"},
  };
  for (const auto& [platform, expected] : rows) {
    resolver.platform = platform;
    EXPECT_EQ(resolve_one("pip:numpy==1.26.4").filename, expected) << platform.os << "/" << platform.arch;
  }
}

// pip on glibc refuses musllinux wheels and on musl manylinux ones: listed
// first, they still lose to the pure wheel.
TEST_F(PypiFixture, AWheelForAnotherCLibraryLosesToThePureWheel) {
  const std::pair<const char*, CLibrary> rows[] = {
      {"pkg-1.0-cp312-cp312-musllinux_1_2_x86_64.whl", {}},
      {"pkg-1.0-cp312-cp312-musllinux_1_2_x86_64.whl", {CLibraryFamily::glibc, CLibraryVersion{2, 36}}},
      {"pkg-1.0-cp312-cp312-manylinux_2_17_x86_64.whl", {CLibraryFamily::musl, CLibraryVersion{1, 2}}},
  };
  for (const auto& [wheel, libc] : rows) {
    json files = json::array(
        {pypi_file(wheel, "bdist_wheel", 1), pypi_file("pkg-1.0-py3-none-any.whl", "bdist_wheel", 2)});
    fetcher->serve_json(api("/pypi/pkg/json"), project_doc("1.0", json{{"1.0", files}}));
    resolver.platform = PypiPlatform{"linux", "x86_64", 3, 12, libc};
    EXPECT_EQ(resolve_one("pip:pkg").filename, "pkg-1.0-py3-none-any.whl") << wheel;
  }
}

TEST_F(PypiFixture, OnlyForeignWheelsFail) {
  json files = json::array({pypi_file("pkg-1.0-cp312-cp312-manylinux_2_17_x86_64.whl", "bdist_wheel", 1),
                            pypi_file("pkg-1.0-cp311-cp311-win_amd64.whl", "bdist_wheel", 2)});
  fetcher->serve_json(api("/pypi/name/json"), project_doc("1.0", json{{"1.0", files}}));
  expect_failure("pip:name");
}

TEST_F(PypiFixture, FileDetails) {
  json bare{{"filename", "a-1.0-py3-none-any.whl"}, {"url", "https://files.example/a.whl"}};
  json files = json::array({"not an object", bare, pypi_file("a-1.0-py2.py3-none-any.whl", "bdist_wheel", 5)});
  fetcher->serve_json(api("/pypi/a/json"), project_doc("1.0", json{{"1.0", files}}));
  ResolvedTarget t = resolve_one("pip:a");  // equal scores: the first in the document
  EXPECT_EQ(t.url, "https://files.example/a.whl");
  EXPECT_FALSE(t.size);
  EXPECT_FALSE(t.digest);

  json no_name{{"packagetype", "sdist"}, {"url", "https://files.example/b"}, {"size", -4}};
  fetcher->serve_json(api("/pypi/b/json"), project_doc("1.0", json{{"1.0", json::array({no_name})}}));
  t = resolve_one("pip:b");
  EXPECT_EQ(t.filename, "b.whl");
  EXPECT_FALSE(t.size);
}

// A file name from the index never leads outside the download directory.
TEST_F(PypiFixture, IndexFileNamesAreReducedToASafeLeaf) {
  json files = json::array({pypi_file("../../../.bashrc/evil-1.0.tar.gz", "sdist", 1)});
  fetcher->serve_json(api("/pypi/evil/json"), project_doc("1.0", json{{"1.0", files}}));
  EXPECT_EQ(resolve_one("pip:evil").filename, "evil-1.0.tar.gz");
}

TEST(PypiNames, ArtifactFilenameAndDigest) {
  EXPECT_EQ(artifact_filename(std::nullopt, "foo"), "foo.whl");
  EXPECT_EQ(artifact_filename("foo-1.0.tar.gz", "foo"), "foo-1.0.tar.gz");
  EXPECT_EQ(artifact_filename("..\\..\\x-1.0.zip", "foo"), "x-1.0.zip");
  EXPECT_EQ(artifact_filename("dir/..", "foo"), "download");
  EXPECT_EQ(artifact_filename("C:x.whl", "foo"), "C_x.whl");
  EXPECT_EQ(sha256_digest_text("ab12"), "sha256:ab12");
  EXPECT_EQ(sha256_digest_text(std::nullopt), std::nullopt);
}

TEST(PypiNames, ParseTarget) {
  struct Row {
    const char* text;
    const char* name;
    std::optional<std::string> version;
  };
  const Row rows[] = {
      {"pypi/Requests", "Requests", std::nullopt},
      {"pip:foo/bar", "bar", std::nullopt},
      {"requests[security]>=2", "requests", std::nullopt},
      {"a.b-c_d==1.0", "a.b-c_d", "1.0"},
      {"pkg >= 1.0", "pkg", std::nullopt},
      {"https://pypi.org/project/requests/2.31.0/", "requests", "2.31.0"},
      {"https://pypi.python.org/pypi/Django?x=1", "Django", std::nullopt},
      {"  PIP:requests==2.31.0 ", "requests", "2.31.0"},
      {"pip:requests@2", "requests", "2"},
      {"pip:requests>=2.0,<3", "requests", std::nullopt},
      {"pip:requests~=2.0", "requests", std::nullopt},
      {"pip:requests[socks]==2.31.0", "requests", "2.31.0"},
      {"pip:", "", std::nullopt},
      // Only a whole version is pinned: a wildcard, a local label, an epoch
      // or arbitrary equality name no one release document.
      {"pip:kvdemo==1.0.*", "kvdemo", std::nullopt},
      {"pip:kvdemo==1.0+local", "kvdemo", std::nullopt},
      {"pip:kvdemo==1!2.0", "kvdemo", std::nullopt},
      {"pip:kvdemo===1.0,>0", "kvdemo", std::nullopt},
      {"pip:kvdemo!=1.0.*,==1.0.5", "kvdemo", "1.0.5"},
      {"pip:kvdemo==1.0,<2", "kvdemo", "1.0"},
      {"kvdemo (==1.0) ; python_version > '3'", "kvdemo", "1.0"},
      {"kvdemo@https://example.invalid/x.whl", "kvdemo", std::nullopt},
  };
  for (const Row& row : rows) {
    const PypiTarget t = parse_pypi_target(row.text);
    EXPECT_EQ(t.name, row.name) << row.text;
    EXPECT_EQ(t.version, row.version) << row.text;
  }
  EXPECT_EQ(normalize_pypi_name("Foo__Bar.baz"), "foo-bar-baz");
}

}  // namespace
}  // namespace korvel
