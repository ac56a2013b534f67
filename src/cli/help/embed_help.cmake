# Turns the LF help text files into a C++ source of byte arrays with CR LF line ends.
# Run as: cmake -DMAIN_HELP=... -DTHROTTLE_HELP=... -DOUTPUT=... -P embed_help.cmake

function(crlf_bytes path out_var)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(bytes MATCHES "0x0d,")
    message(FATAL_ERROR "${path}: keep the help text with bare LF line ends")
  endif()
  if(NOT bytes MATCHES "0x0a,$")
    message(FATAL_ERROR "${path}: the help text must end with a line end")
  endif()
  string(REPLACE "0x0a," "0x0d,0x0a,\n" bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

crlf_bytes("${MAIN_HELP}" main_bytes)
crlf_bytes("${THROTTLE_HELP}" throttle_bytes)

file(WRITE "${OUTPUT}.tmp" "// Generated from src/cli/help/*.txt by embed_help.cmake; do not edit.
#include \"cli/help_texts.h\"

namespace korvel {
namespace {
constexpr char kMainHelp[] = {
${main_bytes}0x00};
constexpr char kThrottleHelp[] = {
${throttle_bytes}0x00};
}  // namespace

constinit const std::string_view main_help_text{kMainHelp, sizeof(kMainHelp) - 1};
constinit const std::string_view throttle_help_text{kThrottleHelp, sizeof(kThrottleHelp) - 1};

}  // namespace korvel
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
