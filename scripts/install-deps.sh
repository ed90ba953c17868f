#!/usr/bin/env bash
# Installs the Debian 12 packages the project uses (the lists in scripts/deps/*.txt) and,
# when browser tests need them, the npm packages of package.json. Idempotent: packages
# already present are not fetched again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The virtual machine's tools (vm.txt, a few hundred megabytes) only for the run that asks for
# that test (CORVANE_VM_TEST=1).
lists=()
for f in "$root"/scripts/deps/*.txt; do
  [ "$(basename "$f")" = vm.txt ] && [ "${CORVANE_VM_TEST:-0}" != 1 ] && continue
  lists+=("$f")
done
mapfile -t pkgs < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ -f "$root/package.json" ] && { [ ! -d "$root/node_modules/playwright-core" ] ||
  [ ! -d "$root/node_modules/puppeteer-core" ]; }; then
  (cd "$root" && npm install --no-audit --no-fund --loglevel=error)
fi
