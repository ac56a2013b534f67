#include "net/sites/github_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// One parsed reference written as "Variant|field|field|...", fields in declaration order.
std::string describe(const GithubRef& ref) {
  auto join = [](const char* kind, std::initializer_list<std::string> fields) {
    std::string out = kind;
    for (const std::string& f : fields) out += "|" + f;
    return out;
  };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GithubRef::Asset>) return join("Asset", {v.owner, v.repo, v.tag, v.file, v.url});
        if constexpr (std::is_same_v<T, GithubRef::Release>) return join("Release", {v.owner, v.repo, v.tag, v.url});
        if constexpr (std::is_same_v<T, GithubRef::Raw>) {
          return join("Raw", {v.owner, v.repo, v.ref, v.path, v.url, v.filename});
        }
        if constexpr (std::is_same_v<T, GithubRef::Tree>) return join("Tree", {v.owner, v.repo, v.ref, v.path, v.url});
        if constexpr (std::is_same_v<T, GithubRef::Repo>) return join("Repo", {v.owner, v.repo, v.url});
        if constexpr (std::is_same_v<T, GithubRef::Gist>) return join("Gist", {v.owner, v.id, v.url});
        if constexpr (std::is_same_v<T, GithubRef::Other>) return join("Other", {v.text});
      },
      ref.value);
}

struct Case {
  const char* text;
  const char* parsed;
};

class ParseGithubUrl : public ::testing::TestWithParam<Case> {};

TEST_P(ParseGithubUrl, Reads) { EXPECT_EQ(describe(parse_github_url(GetParam().text)), GetParam().parsed); }

INSTANTIATE_TEST_SUITE_P(
    Shorthand, ParseGithubUrl,
    ::testing::Values(Case{"gh:Owner/Repo", "Repo|owner|repo|https://github.com/owner/repo"},
                      Case{"GitHub:Owner/Repo", "Repo|owner|repo|https://github.com/owner/repo"},
                      Case{"  gh: owner/repo \t", "Repo|owner|repo|https://github.com/owner/repo"},
                      Case{"gh:a/b/c", "Repo|a|b|https://github.com/a/b"},
                      Case{"gh:a/", "Repo|a||https://github.com/a/"},
                      Case{"gh:/", "Repo|||https://github.com//"},
                      Case{"gh:owner", "Other|gh:owner"},
                      Case{"owner/repo", "Repo|owner|repo|https://github.com/owner/repo"},
                      Case{"my-org/my_tool", "Repo|my-org|my_tool|https://github.com/my-org/my_tool"},
                      Case{"owner/repo.js", "Other|owner/repo.js"},
                      Case{"owner/repo/x", "Other|owner/repo/x"}));

INSTANTIATE_TEST_SUITE_P(
    Releases, ParseGithubUrl,
    ::testing::Values(
        Case{"https://github.com/o/r/releases", "Release|o|r|latest|https://github.com/o/r/releases"},
        Case{"https://github.com/o/r/releases/latest", "Release|o|r|latest|https://github.com/o/r/releases/latest"},
        Case{"https://github.com/o/r/releases/tag/1.2.0", "Release|o|r|1.2.0|https://github.com/o/r/releases/tag/1.2.0"},
        Case{"https://github.com/o/r/releases/tag/1.2.0?x=1#notes",
             "Release|o|r|1.2.0|https://github.com/o/r/releases/tag/1.2.0?x=1#notes"},
        Case{"https://github.com/o/r/releases/download/1.0/tool.zip?raw=1",
             "Asset|o|r|1.0|tool.zip|https://github.com/o/r/releases/download/1.0/tool.zip?raw=1"},
        Case{"https://github.com/o/r/releases/download/1.0/dir/tool.zip",
             "Asset|o|r|1.0|dir/tool.zip|https://github.com/o/r/releases/download/1.0/dir/tool.zip"},
        Case{"https://mirror.example/https://github.com/o/r/releases/download/v1/t.tgz",
             "Asset|o|r|v1|t.tgz|https://mirror.example/https://github.com/o/r/releases/download/v1/t.tgz"}));

INSTANTIATE_TEST_SUITE_P(
    FilesAndTrees, ParseGithubUrl,
    ::testing::Values(
        Case{"https://github.com/o/r/blob/main/docs/readme.md?plain=1",
             "Raw|o|r|main|docs/readme.md?plain=1|https://raw.githubusercontent.com/o/r/main/docs/readme.md?plain=1|"
             "readme.md"},
        Case{"https://raw.githubusercontent.com/o/r/v2/src/a%20b.c",
             "Raw|o|r|v2|src/a%20b.c|https://raw.githubusercontent.com/o/r/v2/src/a%20b.c|a%20b.c"},
        Case{"https://raw.githubusercontent.com/o/r/main/dir/", "Raw|o|r|main|dir/|https://raw.githubusercontent.com/o/r/main/dir/|"},
        Case{"https://raw.githubusercontent.com/o/r/main/a.md#top",
             "Raw|o|r|main|a.md#top|https://raw.githubusercontent.com/o/r/main/a.md#top|a.md#top"},
        Case{"https://github.com/o/r/tree/main/docs", "Tree|o|r|main|docs|https://github.com/o/r/tree/main/docs"},
        Case{"https://github.com/o/r/tree/main/docs?x", "Tree|o|r|main|docs?x|https://github.com/o/r/tree/main/docs?x"},
        Case{"https://github.com/o/r/tree/main", "Other|https://github.com/o/r/tree/main"},
        Case{"https://github.com/o/r/blob/main", "Other|https://github.com/o/r/blob/main"}));

INSTANTIATE_TEST_SUITE_P(
    Repositories, ParseGithubUrl,
    ::testing::Values(Case{"https://github.com/Owner/Repo.git", "Repo|Owner|Repo|https://github.com/Owner/Repo"},
                      Case{"https://github.com/o/r/", "Repo|o|r|https://github.com/o/r"},
                      Case{"https://github.com/o/r?tab=readme", "Repo|o|r|https://github.com/o/r"},
                      Case{"https://github.com/o/r#readme", "Repo|o|r|https://github.com/o/r"},
                      Case{" https://github.com/o/r ", "Repo|o|r|https://github.com/o/r"},
                      Case{"https://github.com/o/r/issues/1", "Other|https://github.com/o/r/issues/1"},
                      Case{"https://example.com/file.zip", "Other|https://example.com/file.zip"}));

INSTANTIATE_TEST_SUITE_P(
    Gists, ParseGithubUrl,
    ::testing::Values(Case{"https://gist.github.com/alice/0a1b2c3dXYZ", "Gist|alice|0a1b2c3d|https://gist.github.com/alice/0a1b2c3dXYZ"},
                      // Not a gist id: the repository pattern finds the web host inside the gist host.
                      Case{"https://gist.github.com/alice/Deadbeef", "Repo|alice|Deadbeef|https://github.com/alice/Deadbeef"}));

}  // namespace
}  // namespace korvel
