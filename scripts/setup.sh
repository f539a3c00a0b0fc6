#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, enables source
# packages for the same archive and caches tmux's Debian source under build/.
# Quick when everything is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive
# Another set-up running at the same time holds apt's locks: wait for it.
apt_lock=(-o DPkg::Lock::Timeout=600)

packages=$(cat "$root"/deps/*.txt | sed 's/#.*//' | tr -s ' \n' '\n' | grep -v '^$' | sort -u)
missing=()
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Source packages of the same archive the binary packages come from.
src_list=/etc/apt/sources.list.d/ombrel-deb-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/ombrel-deb-src.list
    echo "# see ombrel-deb-src.list" > "$src_list"
  fi
  need_update=1
fi

tmux_src="$root/build/tmux-source"
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ] || [ ! -f "$tmux_src/.fetched" ]; then
  apt-get "${apt_lock[@]}" update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt-get "${apt_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f "$tmux_src/.fetched" ]; then
  rm -rf "$tmux_src"; mkdir -p "$tmux_src"
  (cd "$tmux_src" && apt-get source -qq --download-only tmux >/dev/null 2>&1 || apt-get source -qq tmux)
  (cd "$tmux_src" && dpkg-source -x ./*.dsc src >/dev/null 2>&1 || true)
  if [ ! -d "$tmux_src/src" ]; then
    d=$(find "$tmux_src" -maxdepth 1 -type d -name 'tmux-*' | head -n1)
    mv "$d" "$tmux_src/src"
  fi
  touch "$tmux_src/.fetched"
fi

# The browser harness's npm packages (versions of tests/browser/package-lock.json),
# installed into the build tree; the browser itself is Debian's chromium.
browser_dir="$root/build/browser"
command -v npm >/dev/null || apt-get "${apt_lock[@]}" install -y -qq --no-install-recommends npm >/dev/null
if ! cmp -s "$root/tests/browser/package-lock.json" "$browser_dir/package-lock.json" || [ ! -d "$browser_dir/node_modules" ]; then
  mkdir -p "$browser_dir"
  cp "$root/tests/browser/package.json" "$root/tests/browser/package-lock.json" "$browser_dir/"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# The extension host's JavaScript (sucrase, versions of app/extensions/runtime/package-lock.json),
# installed into the build's resources beside the programs.
runtime_dir="$root/build/share/ombrel/extension-runtime"
if ! cmp -s "$root/app/extensions/runtime/package-lock.json" "$runtime_dir/package-lock.json" || [ ! -d "$runtime_dir/node_modules" ]; then
  mkdir -p "$runtime_dir"
  cp "$root/app/extensions/runtime/package.json" "$root/app/extensions/runtime/package-lock.json" "$runtime_dir/"
  (cd "$runtime_dir" && npm ci --omit=dev --no-audit --no-fund --loglevel=error >/dev/null)
fi

# Tests of screen casts on Wayland: Debian's xdg-desktop-portal-wlr 0.7 casts only
# when the compositor offers DMA-BUF, which a compositor without a GPU (the tests'
# headless sway) never does; built here with tests/wayland/xdpw-shared-memory.patch,
# which lets it cast through shared memory as its later versions do.
xdpw_dir="$root/build/xdg-desktop-portal-wlr"
xdpw_stamp="$(sha256sum "$root/tests/wayland/xdpw-shared-memory.patch" | cut -c1-16)-$(dpkg-query -W -f='${Version}' xdg-desktop-portal-wlr)"
if [ "$(cat "$xdpw_dir/.built" 2>/dev/null)" != "$xdpw_stamp" ]; then
  rm -rf "$xdpw_dir"; mkdir -p "$xdpw_dir"
  (cd "$xdpw_dir" && apt-get source -qq xdg-desktop-portal-wlr >/dev/null 2>&1)
  src=$(find "$xdpw_dir" -maxdepth 1 -type d -name 'xdg-desktop-portal-wlr-*' | head -n1)
  patch -s -d "$src" -p1 < "$root/tests/wayland/xdpw-shared-memory.patch"
  meson setup -Dman-pages=disabled -Dsystemd=disabled "$src" "$xdpw_dir/out" >/dev/null
  ninja -C "$xdpw_dir/out" >/dev/null
  echo "$xdpw_stamp" > "$xdpw_dir/.built"
fi
