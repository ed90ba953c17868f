#!/usr/bin/env bash
# Builds the two Debian packages of a build (scripts/package-deb.sh) and checks them the way
# Debian would: what they hold and depend on, lintian, the desktop entry, the AppStream data
# and the systemd unit; then installs both into a throw-away root with dpkg, runs the
# installed programs, and removes them again, which must leave nothing behind.
#
#   tests/app/package_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

mapfile -t debs < <("$root/scripts/package-deb.sh" "$build" "$tmp/out")
[ ${#debs[@]} -eq 2 ] || { echo "FAIL: expected two packages, got: ${debs[*]}" >&2; exit 1; }
app=${debs[0]}
sig=${debs[1]}
case "$app" in */corvane_*.deb) ;; *) fail "app package named $app" ;; esac
case "$sig" in */corvane-signal_*.deb) ;; *) fail "server package named $sig" ;; esac

# ---- what they hold ----
has() {  # has <deb> <path...>
  local deb=$1 list
  shift
  list=$(dpkg-deb --contents "$deb" | awk '{print $6}')
  for p in "$@"; do grep -qx "$p" <<<"$list" || fail "$(basename "$deb") lacks $p"; done
}
id=com.kestrowan.Corvane
has "$app" ./usr/lib/corvane/bin/corvane ./usr/lib/corvane/bin/corvane-curtain-guard \
  ./usr/lib/corvane/share/corvane/bundle \
  ./usr/lib/corvane/share/corvane/packaged ./usr/bin/corvane ./usr/share/man/man1/corvane.1.gz \
  ./usr/share/applications/$id.desktop ./usr/share/metainfo/$id.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/$id.svg ./usr/share/icons/hicolor/48x48/apps/$id.png \
  ./usr/share/icons/hicolor/128x128/apps/$id.png ./usr/share/icons/hicolor/256x256/apps/$id.png \
  ./usr/share/doc/corvane/copyright
has "$sig" ./usr/bin/corvane-signal ./etc/corvane-signal/config.json \
  ./lib/systemd/system/corvane-signal.service ./usr/share/man/man8/corvane-signal.8.gz \
  ./usr/share/doc/corvane-signal/self-hosting.md ./usr/share/doc/corvane-signal/copyright

# Built without a repository address: no apt source, nothing under /etc.
! dpkg-deb --contents "$app" | awk '{print $6}' | grep -q '^\./etc/' || fail "corvane installs files under /etc"

depends=$(dpkg-deb --field "$app" Depends)
# Plug-ins loaded at run time are ours to list: nothing at build time finds them.
for d in libc6 libx264 chromium xdg-utils gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
  gstreamer1.0-plugins-bad gstreamer1.0-nice; do
  grep -q "\b$d" <<<"$depends" || fail "corvane does not depend on $d: $depends"
done
[ "$(dpkg-deb --field "$app" Recommends)" = gstreamer1.0-pulseaudio ] ||
  fail "corvane does not recommend gstreamer1.0-pulseaudio for sound"
grep -q "\blibc6" <<<"$(dpkg-deb --field "$sig" Depends)" || fail "corvane-signal has no libc6 dependency"
dpkg-deb --ctrl-tarfile "$sig" | tar -xO ./conffiles | grep -qx /etc/corvane-signal/config.json ||
  fail "the server's configuration is not a conffile"

# ---- the checks Debian's tools make ----
mkdir -p "$tmp/app" "$tmp/sig"
dpkg-deb -x "$app" "$tmp/app"
dpkg-deb -x "$sig" "$tmp/sig"
desktop-file-validate "$tmp/app/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$tmp/app/usr/share/metainfo/$id.metainfo.xml" ||
  fail "appstreamcli validate"
for px in 48 128 256; do
  file "$tmp/app/usr/share/icons/hicolor/${px}x$px/apps/$id.png" | grep -q "$px x $px" ||
    fail "the ${px}px icon is not ${px}x$px"
done
lintian --fail-on error --tag-display-limit 0 "$app" "$sig" || fail "lintian"
# The unit as systemd reads it (its program taken from the package).
sed "s|/usr/bin/corvane-signal|$tmp/sig/usr/bin/corvane-signal|" \
  "$tmp/sig/lib/systemd/system/corvane-signal.service" >"$tmp/corvane-signal.service"
systemd-analyze verify --man=no "$tmp/corvane-signal.service" || fail "systemd-analyze verify"
# systemctl start returns once the server listens (it sends READY=1 then).
grep -qx 'Type=notify' "$tmp/corvane-signal.service" || fail "the unit is not Type=notify"

# ---- installed into a root of its own, run, removed ----
r="$tmp/root"
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates"
touch "$r/var/lib/dpkg/status"
# (The root holds no other package: the dependencies are known to be missing there.)
dpkg --root="$r" --force-depends --force-script-chrootless --log=/dev/null -i "$app" "$sig" \
  >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i"; }
version=$("$r/usr/bin/corvane" --version) || fail "corvane --version failed"
echo "$version"
grep -q "^Corvane " <<<"$version" || fail "corvane --version: $version"
grep -qx "updates: Corvane was installed with apt and does not update itself: install a newer package with apt." <<<"$version" ||
  fail "the installed copy does not say how apt updates it: $version"
help=$("$r/usr/bin/corvane-signal" --help 2>&1) || true
grep -q -- "--config FILE" <<<"$help" || fail "corvane-signal --help: $help"
# The copy of the build tree is no package: it says so too.
own=$("$build/src/app/corvane" --version)
grep -q "^updates: from the Corvane server" <<<"$own" || fail "a build-tree copy says: $own"

dpkg --root="$r" --force-script-chrootless --log=/dev/null --purge corvane corvane-signal \
  >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --purge"; }
left=$(cd "$r" && find . -mindepth 1 -not -type d -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "removal left: $left"

exit $status
