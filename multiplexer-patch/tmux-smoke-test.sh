#!/usr/bin/env bash
# Starts ombrel-tmux on a private socket, lists its sessions and kills it.
set -euo pipefail
tmux=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sock="$dir/sock"
"$tmux" -V | grep -q '^ombrel-tmux '
"$tmux" -S "$sock" -f /dev/null new-session -d -s smoke -x 80 -y 24 'sleep 30'
"$tmux" -S "$sock" list-sessions -F '#{session_name}' | grep -qx smoke
"$tmux" -S "$sock" kill-server
! "$tmux" -S "$sock" list-sessions 2>/dev/null
echo "ombrel-tmux: server started, listed and killed"
