// Answers shaped like the real PyPI JSON API's and the Homebrew formula API's,
// for the resolver tests over the fake fetcher and over loopback servers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvel::test {

// A file object as the PyPI JSON API lists it; its digest is derived from its size.
inline nlohmann::json pypi_file(const std::string& filename, const std::string& packagetype, std::uint64_t size) {
  const std::string sha = fmt::format("{:0>64}", size);
  return nlohmann::json{
      {"comment_text", ""},
      {"digests", {{"blake2b_256", "5c/" + sha.substr(0, 8)}, {"md5", sha.substr(0, 32)}, {"sha256", sha}}},
      {"downloads", -1},
      {"filename", filename},
      {"has_sig", false},
      {"md5_digest", sha.substr(0, 32)},
      {"packagetype", packagetype},
      {"python_version", packagetype == "sdist" ? "source" : "py3"},
      {"requires_python", ">=3.8"},
      {"size", size},
      {"upload_time_iso_8601", "2024-05-29T15:37:47.027Z"},
      {"url", "https://files.pythonhosted.org/packages/f9/9b/" + filename},
      {"yanked", false},
      {"yanked_reason", nullptr}};
}

// The wheel and the source archive of one requests release.
inline nlohmann::json requests_files(const std::string& version, std::uint64_t size) {
  return nlohmann::json::array(
      {pypi_file(fmt::format("requests-{}-py3-none-any.whl", version), "bdist_wheel", size),
       pypi_file(fmt::format("requests-{}.tar.gz", version), "sdist", size + 1)});
}

// A project document: "info" names the latest version, "urls" its files.
inline nlohmann::json project_doc(const std::string& latest, nlohmann::json releases) {
  nlohmann::json urls = releases.contains(latest) ? releases[latest] : nlohmann::json::array();
  return nlohmann::json{{"info", {{"name", "requests"}, {"version", latest}, {"requires_python", ">=3.8"}}},
                        {"last_serial", 24135014},
                        {"releases", std::move(releases)},
                        {"urls", std::move(urls)},
                        {"vulnerabilities", nlohmann::json::array()}};
}

inline std::string bottle_sha(const std::string& tag) { return fmt::format("{:a>64}", tag.size()); }

inline std::string bottle_blob_url(const std::string& registry, const std::string& repository,
                                   const std::string& tag) {
  return fmt::format("{}/v2/{}/blobs/sha256:{}", registry, repository, bottle_sha(tag));
}

// A formula document shaped like the formula API's, with a bottle per tag on `registry`.
inline nlohmann::json formula_doc(const std::string& registry, const std::string& name, const std::string& version,
                                  const std::vector<std::string>& tags,
                                  const std::string& repository = "homebrew/core/wget") {
  nlohmann::json files = nlohmann::json::object();
  for (const std::string& tag : tags) {
    files[tag] = {{"cellar", tag.ends_with("_linux") ? "/home/linuxbrew/.linuxbrew/Cellar" : ":any"},
                  {"url", bottle_blob_url(registry, repository, tag)},
                  {"sha256", bottle_sha(tag)}};
  }
  return nlohmann::json{
      {"name", name},
      {"full_name", name},
      {"tap", "homebrew/core"},
      {"desc", "Internet file retriever"},
      {"versions", {{"stable", version}, {"head", "HEAD"}, {"bottle", true}}},
      {"revision", 0},
      {"bottle",
       {{"stable", {{"rebuild", 0}, {"root_url", "https://ghcr.io/v2/homebrew/core"}, {"files", files}}}}}};
}

}  // namespace korvel::test
