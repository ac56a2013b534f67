#include "platform/program_interpreter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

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

std::optional<ScriptLine> script_line(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(kScriptLineBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (!head.starts_with("#!")) return std::nullopt;
  const std::size_t line_end = head.find('\n');
  const std::string line = head.substr(2, line_end == std::string::npos ? std::string::npos : line_end - 2);
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return ScriptLine{};
  const std::size_t end = line.find_first_of(std::string_view(" \t\0", 3), start);
  // A name that runs to the end of what the kernel reads is cut short there.
  if (end == std::string::npos && line_end == std::string::npos) return ScriptLine{};
  ScriptLine out;
  out.interpreter = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (end != std::string::npos && line[end] != '\0') {
    // The argument ends at a NUL, and blanks around it are not its own.
    const std::string rest = line.substr(end, line.find('\0', end) - end);
    const std::size_t first = rest.find_first_not_of(" \t");
    if (first != std::string::npos) out.argument = rest.substr(first, rest.find_last_not_of(" \t") + 1 - first);
  }
  return out;
}

std::optional<std::string> script_interpreter(const std::filesystem::path& file) {
  std::optional<ScriptLine> line = script_line(file);
  if (!line) return std::nullopt;
  return std::move(line->interpreter);
}

namespace {

// The program env is to run, from the one argument the kernel hands it.
std::optional<std::string> env_program(std::string_view argument) {
  std::vector<std::string> words;
  if (argument.starts_with("-S")) {
    // -S splits the rest (after "-S" and any blanks) into words.
    std::string rest(argument.substr(2));
    std::size_t at = 0;
    while ((at = rest.find_first_not_of(" \t", at)) != std::string::npos) {
      const std::size_t end = rest.find_first_of(" \t", at);
      words.push_back(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
  } else {
    words.emplace_back(argument);
  }
  // env's options that take the next word as their value.
  static constexpr std::array<std::string_view, 5> kWithValue = {"-u", "-C", "-P", "--unset", "--chdir"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.starts_with('-') || word.find('=') != std::string::npos) {
      // An option of env (other than -S) takes env's own reading of it; a
      // whole unsplit argument that starts with one is refused by env.
      if (words.size() == 1) return std::nullopt;
      if (std::find(kWithValue.begin(), kWithValue.end(), word) != kWithValue.end()) ++i;
      continue;
    }
    return word;
  }
  return std::nullopt;
}

}  // namespace

bool script_starts_here(const std::filesystem::path& file, const std::string& path_env) {
  const std::optional<ScriptLine> line = script_line(file);
  if (!line) return true;
  if (!interpreter_starts_here(line->interpreter)) return false;
  if (std::filesystem::path(line->interpreter).filename() != "env") return true;
  const std::optional<std::string> program = env_program(line->argument);
  if (!program || program->empty()) return false;
  if (program->find('/') != std::string::npos) return interpreter_starts_here(*program);
  return find_in_path(*program, path_env).has_value();
}

}  // namespace korvel
