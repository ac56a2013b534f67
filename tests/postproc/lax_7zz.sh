#!/bin/sh
# A stand-in for 7-Zip without its own check of dangerous links: "x" lets the
# real 7zz extract into the working directory (it refuses such links, leaves
# them out or rewrites them), then puts every link member of the archive in
# place with its target exactly as stored, and exits with $LAX_7ZZ_STATUS
# (0 when unset). Every other command is the real 7zz's.
PATH=/usr/bin:/bin
real=/usr/bin/7zz
[ "$1" = x ] || exec "$real" "$@"
for arg; do archive=$arg; done
"$real" "$@" >/dev/null 2>&1
"$real" l -slt -spd "$archive" |
  awk '/^Path = /{ path = substr($0, 8) } /^Attributes = .* l[r-]/{ print path }' |
  while IFS= read -r member; do
    target=$("$real" e -so -spd "$archive" "$member")
    rm -rf "./$member"
    ln -s "$target" "./$member"
  done
exit "${LAX_7ZZ_STATUS:-0}"
