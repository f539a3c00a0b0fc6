#!/usr/bin/env bash
# Builds ombrel-tmux: Debian's tmux source (cached by scripts/setup.sh under
# build/tmux-source) with every patch listed in this folder's `series` applied.
# usage: build-tmux.sh OUTPUT_BINARY WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=$1
work=$2
src="$root/build/tmux-source/src"
if [ ! -d "$src" ]; then
  echo "build-tmux: $src is missing; run scripts/setup.sh first" >&2
  exit 1
fi

# Rebuild from a fresh copy whenever the patches or this script change.
stamp=$(cat "$here/build-tmux.sh" "$here/series" $(sed 's/#.*//' "$here/series" | sed "s|^|$here/|" | grep -v "/$") 2>/dev/null | sha256sum | cut -d' ' -f1)
if [ ! -f "$work/.stamp" ] || [ "$(cat "$work/.stamp")" != "$stamp" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  cp -a "$src/." "$work/"
  while read -r patch; do
    patch=${patch%%#*}
    patch=$(echo "$patch" | xargs)
    [ -n "$patch" ] || continue
    patch -d "$work" -p1 --forward --quiet < "$here/$patch"
  done < "$here/series"
  (cd "$work" && ./configure --quiet --enable-utf8proc --sysconfdir=/dev/null \
      --with-TERM=tmux-256color CFLAGS="-O2 -g" >/dev/null)
  echo "$stamp" > "$work/.stamp"
fi
make -C "$work" -s -j"$(nproc)" >/dev/null
mkdir -p "$(dirname "$out")"
install -m 0755 "$work/tmux" "$out.tmp"
mv "$out.tmp" "$out"
