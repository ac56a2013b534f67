#!/bin/sh
# A stand-in for 7-Zip without its own check of dangerous links: "x" lets the
# real 7zz extract into its "-o" directory (it refuses such links, leaves
# them out or rewrites them), then puts every link member of the archive in
# place with its target exactly as stored, and exits with $LAX_7ZZ_STATUS
# (0 when unset). Every other command is the real 7zz's.
PATH=/usr/bin:/bin
real=/usr/bin/7zz
[ "$1" = x ] || exec "$real" "$@"
out=
for arg; do
  case $arg in -o*) out=${arg#-o} ;; esac
  archive=$arg
done
# Nothing is touched but the "-o" directory: without one, nothing at all.
[ -n "$out" ] && [ -d "$out" ] || { echo "lax_7zz.sh: no -o directory" >&2; exit 3; }
"$real" "$@" >/dev/null 2>&1
"$real" l -slt -spd "$archive" |
  awk '/^Path = /{ path = substr($0, 8) } /^Attributes = .* l[r-]/{ print path }' |
  while IFS= read -r member; do
    target=$("$real" e -so -spd "$archive" "$member")
    rm -rf -- "$out/$member"
    ln -s "$target" "$out/$member"
  done
exit "${LAX_7ZZ_STATUS:-0}"
