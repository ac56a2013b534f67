// GitHub references: the texts that name something on GitHub (a "gh:owner/repo"
// shorthand, a bare "owner/repo", or a URL of a repository, release, release
// asset, file, directory, raw file or gist) parsed into the form the GitHub
// resolver dispatches on. The shorthand is read case-insensitively and yields
// lower-cased names; URLs keep their case, percent escapes and any query or
// fragment a field swallows.
//
// Error conventions: parsing never fails; a text that fits no form is Other.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace korvel {

struct GithubRef {
  struct Asset {  // a release asset download URL
    std::string owner, repo, tag;
    std::string file;  // the asset's name from the URL, cut at the first "?"
    std::string url;   // the reference text
  };
  struct Release {  // a releases page
    std::string owner, repo;
    std::string tag;  // the tag named in the URL, or "latest"
    std::string url;  // the reference text
  };
  struct Raw {  // one file at a ref
    std::string owner, repo, ref, path;
    std::string url;       // the raw-content URL of the file
    std::string filename;  // the last segment of path (before any "?")
  };
  struct Tree {  // a directory at a ref
    std::string owner, repo, ref, path;
    std::string url;  // the reference text
  };
  struct Repo {
    std::string owner, repo;
    std::string url;  // canonical: "https://github.com/{owner}/{repo}"
  };
  struct Gist {
    std::string owner, id;
    std::string url;  // the reference text
  };
  struct Other {
    std::string text;  // the trimmed reference text
  };

  std::variant<Asset, Release, Raw, Tree, Repo, Gist, Other> value;
};

GithubRef parse_github_url(std::string_view text);

// "https://github.com/{owner}/{repo}"
std::string canonical_repo_url(std::string_view owner, std::string_view repo);

}  // namespace korvel
