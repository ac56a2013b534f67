#!/bin/sh
# A stand-in for uv, python3 and brew in the package tests (copied under each
# of those names). Every call appends to $FAKE_TOOL_LOG one record:
#   CALL <name>
#   ARG <argument>          (one line per argument)
#   ENV NONINTERACTIVE=<v> HOMEBREW_NO_AUTO_UPDATE=<v> VIRTUAL_ENV=<v>
#   END
# then sources $FAKE_TOOL_ANSWERS/<name>.sh when it exists (the test's script
# of answers, which sees the arguments as "$@"); without one it exits 0.
# Only shell built-ins are used, so PATH may hold nothing but the fakes.
name=${0##*/}
{
  printf 'CALL %s\n' "$name"
  for arg in "$@"; do printf 'ARG %s\n' "$arg"; done
  printf 'ENV NONINTERACTIVE=%s HOMEBREW_NO_AUTO_UPDATE=%s VIRTUAL_ENV=%s\n' \
    "${NONINTERACTIVE-}" "${HOMEBREW_NO_AUTO_UPDATE-}" "${VIRTUAL_ENV-}"
  printf 'END\n'
} >> "$FAKE_TOOL_LOG"
answers="$FAKE_TOOL_ANSWERS/$name.sh"
if [ -f "$answers" ]; then
  . "$answers"
fi
exit 0
