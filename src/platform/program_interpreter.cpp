#include "platform/program_interpreter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace korvel {
namespace {

// How much of a script's start the kernel reads for its "#!" line.
constexpr std::size_t kScriptLineBytes = 256;

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool interpreter_starts_here(const std::string& path) { return path.starts_with('/') && is_executable_file(path); }

std::optional<std::string> script_interpreter(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(kScriptLineBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (!head.starts_with("#!")) return std::nullopt;
  const std::size_t line_end = head.find('\n');
  const std::string line = head.substr(2, line_end == std::string::npos ? std::string::npos : line_end - 2);
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  const std::size_t end = line.find_first_of(std::string_view(" \t\0", 3), start);
  // A name that runs to the end of what the kernel reads is cut short there.
  if (end == std::string::npos && line_end == std::string::npos) return std::string();
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace korvel
