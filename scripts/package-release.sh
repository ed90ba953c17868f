#!/usr/bin/env bash
# Makes the update package of a build: installs the build into a scratch prefix and packs
# the one installed directory into OUT_DIR/corvane-<version>-linux-x86_64.tar.gz. Given the
# release private key (see corvane-release keygen), it also signs the package into the
# offer OUT_DIR/corvane-<version>-linux-x86_64.json, which corvane-signal serves with
# --manifest (and the package with --updates OUT_DIR).
#
#   scripts/package-release.sh BUILD_DIR OUT_DIR [PRIVATE_KEY_FILE [NOTES]]
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR [PRIVATE_KEY_FILE [NOTES]]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
key=${3:-}
notes=${4:-}

version=$(head -n1 "$build/corvane-version.txt")
bundle=$(sed -n 's/^CORVANE_BUNDLE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
bundle=${bundle:-Corvane}
name="corvane-${version%% *}-linux-x86_64"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" --component app --strip >/dev/null
[ -x "$stage/$bundle/bin/corvane" ] || { echo "$0: the install made no $bundle/bin/corvane" >&2; exit 1; }
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner -czf "$out/$name.tar.gz" "$bundle"
echo "$out/$name.tar.gz"

if [ -n "$key" ]; then
  args=(sign "$key" "$out/$name.tar.gz" "$version" "/updates/$name.tar.gz")
  [ -n "$notes" ] && args+=("$notes")
  "$build/tools/corvane-release" "${args[@]}" >"$out/$name.json"
  echo "$out/$name.json"
fi
