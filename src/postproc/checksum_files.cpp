#include "postproc/checksum_files.h"

#include <array>
#include <cctype>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "platform/file_ops.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kSidecarSuffixes = {".sha256", ".sha256sum", ".sha512", ".md5"};
constexpr std::array<std::string_view, 4> kListFiles = {"sha256sums.txt", "SHA256SUMS", "checksums.txt",
                                                        "SHASUMS256.txt"};

LazyRegex kBsdLine(R"((?i)^(MD5|SHA1|SHA256|SHA-256|SHA512|SHA-512|BLAKE2b)\s*\(([^)]+)\)\s*=\s*([0-9a-fA-F]+)$)",
                   "the BSD checksum line pattern does not compile", Regex::Utf);

// The algorithm a GNU digest token's length selects; nullopt for any token
// that is not 32 to 128 hex digits of one of the four lengths.
std::optional<ChecksumAlgorithm> gnu_digest_algorithm(std::string_view token) {
  for (char c : token) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  switch (token.size()) {
    case 32: return ChecksumAlgorithm::md5;
    case 40: return ChecksumAlgorithm::sha1;
    case 64: return ChecksumAlgorithm::sha256;
    case 128: return ChecksumAlgorithm::sha512;
    default: return std::nullopt;
  }
}

// The final component of a listed name, '/' and '\' both separating.
std::string_view final_component(std::string_view listed) {
  const std::size_t sep = listed.find_last_of("/\\");
  return sep == std::string_view::npos ? listed : listed.substr(sep + 1);
}

bool names_file(std::string_view listed, const std::optional<std::string>& name) {
  return !name || final_component(listed) == *name;
}

std::string_view without_stars(std::string_view token) {
  while (!token.empty() && token.front() == '*') token.remove_prefix(1);
  return token;
}

std::optional<ExpectedChecksum> bsd_entry(std::string_view line, const std::optional<std::string>& name) {
  auto m = bsd_checksum_regex().search(line);
  if (!m) return std::nullopt;
  auto algorithm = parse_checksum_algorithm(*m->group(1));
  if (!algorithm || !names_file(*m->group(2), name)) return std::nullopt;
  return ExpectedChecksum{*algorithm, ascii_lower(*m->group(3))};
}

std::optional<ExpectedChecksum> gnu_entry(std::string_view line, const std::optional<std::string>& name) {
  const auto tokens = split_unicode_whitespace(line);
  if (tokens.size() < 2) return std::nullopt;
  auto algorithm = gnu_digest_algorithm(tokens[0]);
  if (!algorithm || !names_file(without_stars(tokens[1]), name)) return std::nullopt;
  return ExpectedChecksum{*algorithm, ascii_lower(tokens[0])};
}

std::optional<ExpectedChecksum> lone_digest_entry(std::string_view line,
                                                  const std::optional<std::string>& name) {
  const auto tokens = split_unicode_whitespace(line);
  if (tokens.empty()) return std::nullopt;
  auto algorithm = gnu_digest_algorithm(tokens[0]);
  if (!algorithm) return std::nullopt;
  if (tokens.size() >= 2 && !names_file(without_stars(tokens[1]), name)) return std::nullopt;
  return ExpectedChecksum{*algorithm, ascii_lower(tokens[0])};
}

std::optional<std::string> read_candidate(const fs::path& candidate) {
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  Result<std::string> bytes = read_whole_file(candidate);
  return utf8_lossy(bytes ? *bytes : std::string());
}

}  // namespace

const Regex& bsd_checksum_regex() { return kBsdLine.get(); }

std::optional<ExpectedChecksum> parse_checksum_file(std::string_view text,
                                                    const std::optional<std::string>& name) {
  text = without_byte_order_mark(text);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty() && line.front() != '#') lines.push_back(line);
    start = end + 1;
  }
  for (std::string_view line : lines) {
    if (auto entry = bsd_entry(line, name)) return entry;
    if (auto entry = gnu_entry(line, name)) return entry;
  }
  if (lines.size() == 1) return lone_digest_entry(lines.front(), name);
  return std::nullopt;
}

std::optional<ExpectedChecksum> find_checksum_file(const fs::path& file) {
  const fs::path filename = file.filename();
  if (filename.empty() || filename == "." || filename == "..") return std::nullopt;
  const std::string name = utf8_lossy(filename.string());
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  for (std::string_view suffix : kSidecarSuffixes) {
    auto text = read_candidate(dir / fs::path(name + std::string(suffix)));
    if (!text) continue;
    if (auto entry = parse_checksum_file(*text, name)) return entry;
    if (auto entry = parse_checksum_file(*text, std::nullopt)) return entry;
  }
  for (std::string_view list : kListFiles) {
    auto text = read_candidate(dir / fs::path(std::string(list)));
    if (!text) continue;
    if (auto entry = parse_checksum_file(*text, name)) return entry;
  }
  return std::nullopt;
}

Result<ChecksumVerification> verify_checksum(const fs::path& file,
                                             const std::optional<ExpectedChecksum>& expected) {
  ChecksumVerification v;
  std::optional<ExpectedChecksum> wanted = expected;
  if (!wanted) {
    wanted = find_checksum_file(file);
    if (!wanted) return v;  // NoneFound, sha256, nothing read
  }
  v.source = expected ? ChecksumSource::Given : ChecksumSource::ChecksumFile;
  v.algorithm = wanted->algorithm;
  v.expected = wanted->hex;
  const ChecksumAlgorithm algorithms[] = {wanted->algorithm};
  Result<FileDigests> digests = compute_digests(file, algorithms);
  if (!digests) return std::move(digests).error();
  if (auto it = digests->find(std::string(to_text(wanted->algorithm))); it != digests->end()) {
    v.actual = it->second;
  }
  v.matched = iequals_ascii(trim_unicode(*v.expected), v.actual);
  return v;
}

}  // namespace korvel
