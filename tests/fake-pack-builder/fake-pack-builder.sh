#!/bin/sh
# A stand-in for the pack builder in tests and benchmarks: speaks its command
# line ("build INPUT -o OUTPUT --json") and its JSON result line. A file is
# packed as it is, a folder as a tar archive of its visible content (the same
# content always gives the same bytes). Inputs whose name contains "refuse"
# are refused. Each run appends the input to $FAKE_PACK_BUILDER_LOG when set.
set -u
[ "$1" = build ] || { echo "usage: build INPUT -o OUTPUT --json" >&2; exit 2; }
input=$2
output=$4
[ -n "${FAKE_PACK_BUILDER_LOG:-}" ] && echo "$input" >> "$FAKE_PACK_BUILDER_LOG"
[ -n "${FAKE_PACK_BUILDER_DELAY:-}" ] && sleep "$FAKE_PACK_BUILDER_DELAY"
name=$(basename "$input")
echo "checking $name"
case "$name" in
  *refuse*)
    echo '{"ok":false,"errors":["The manifest has no name.","The background is not 2:1."],"warnings":["Large image."]}'
    exit 1 ;;
esac
if [ -d "$input" ]; then
  tar -C "$input" --exclude='*/.*' --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$output" . || exit 1
else
  cp "$input" "$output" || exit 1
fi
bytes=$(stat -c %s "$output")
sum=$(openssl dgst -sha256 -r "$output" | cut -d' ' -f1)
stem=${name%.*}
echo "{\"ok\":true,\"id\":\"test.$stem\",\"name\":\"$stem\",\"version\":\"1.0\",\"bytes\":$bytes,\"sha256\":\"$sum\",\"items\":[\"background:$stem\"],\"warnings\":[],\"path\":\"$output\"}"
echo "done"
