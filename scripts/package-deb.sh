#!/usr/bin/env bash
# Makes the Debian packages of a build:
#   corvane         the app bundle as /usr/lib/corvane (a package's private directory in the
#                   FHS, where Debian wants it rather than in /opt), /usr/bin/corvane, the
#                   desktop entry, icons, AppStream metadata and a man page; updated by apt,
#                   never by itself
#   corvane-signal  the signaling server, its configuration, systemd unit and man page
# Dependencies come from the binaries (dpkg-shlibdeps) plus the programs the app starts.
# A build configured with CORVANE_APT_REPOSITORY and CORVANE_APT_KEY (a repository of
# scripts/package-apt-repo.sh) also gives corvane an apt source for that repository and its
# key (/etc/apt/sources.list.d/corvane.sources, written when the package is configured, and
# /etc/apt/keyrings/corvane.gpg), so that apt updates it; the same variables in the
# environment override the build's.
#
#   scripts/package-deb.sh BUILD_DIR OUT_DIR
#
# Prints the paths of the two packages. Needs scripts/deps/package.txt installed.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

version=$(head -n1 "$build/corvane-version.txt")
version=${version%% *}
arch=$(dpkg --print-architecture)
bundle=$(sed -n 's/^CORVANE_BUNDLE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
bundle=${bundle:-Corvane}
apt_repo=${CORVANE_APT_REPOSITORY-$(sed -n 's/^CORVANE_APT_REPOSITORY:[A-Z]*=//p' "$build/CMakeCache.txt")}
apt_key=${CORVANE_APT_KEY-$(sed -n 's/^CORVANE_APT_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")}
if [ -n "$apt_repo" ] || [ -n "$apt_key" ]; then
  [ -n "$apt_repo" ] && [ -s "$apt_key" ] ||
    { echo "$0: an apt repository needs both its address and its key file" >&2; exit 1; }
  case "$apt_repo" in
  http://* | https://*) ;;
  *) echo "$0: the apt repository is no http(s) address: $apt_repo" >&2; exit 1 ;;
  esac
  [[ "$apt_repo" == */ ]] || apt_repo="$apt_repo/"
fi
app_id=com.kestrowan.Corvane
maintainer="Kestrowan <corvane@kestrowan.com>"
homepage=https://corvane.kestrowan.com/
date_iso=$(date -u +%Y-%m-%d)
date_rfc=$(date -u -R)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The shared-library dependencies of the given binaries, as a Depends list.
shlibdeps() {
  local dir="$work/shlibs"
  mkdir -p "$dir/debian"
  printf 'Source: corvane\n\nPackage: corvane\nArchitecture: any\n' >"$dir/debian/control"
  (cd "$dir" && dpkg-shlibdeps -O "$@" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# What every package's documentation directory holds.
docs() {  # docs <pkgroot> <name>
  local d="$1/usr/share/doc/$2"
  install -d -m 0755 "$d"
  cat >"$d/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Corvane
Source: $homepage

Files: *
Copyright: 2026 Kestrowan
License: proprietary
 All rights reserved.
EOF
  printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$2" "$version" "$version" "$maintainer" "$date_rfc" | gzip -9n >"$d/changelog.gz"
  chmod 0644 "$d/copyright" "$d/changelog.gz"
}

control() {  # control <pkgroot> <name> <depends> <section> <summary> <description...>
  local pkg=$1 name=$2 depends=$3 section=$4 summary=$5
  shift 5
  local size
  size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
  install -d -m 0755 "$pkg/DEBIAN"
  {
    echo "Package: $name"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    echo "Depends: $depends"
    [ -z "${recommends:-}" ] || echo "Recommends: $recommends"
    echo "Section: $section"
    echo "Priority: optional"
    echo "Homepage: $homepage"
    echo "Description: $summary"
    for line in "$@"; do echo " $line"; done
  } >"$pkg/DEBIAN/control"
}

build_deb() {  # build_deb <pkgroot> <file name>
  find "$1" -type d -exec chmod 0755 {} +
  fakeroot dpkg-deb --root-owner-group -Zxz --build "$1" "$out/$2" >/dev/null
  echo "$out/$2"
}

# ---- corvane ----
stage="$work/stage"
cmake --install "$build" --prefix "$stage" --component app --strip >/dev/null
[ -x "$stage/$bundle/bin/corvane" ] || { echo "$0: the install made no $bundle/bin/corvane" >&2; exit 1; }
app="$work/corvane"
install -d -m 0755 "$app/usr/lib" "$app/usr/bin"
cp -a "$stage/$bundle" "$app/usr/lib/corvane"
# The copy apt installed is updated by apt: the app reads this and leaves updates alone (the
# second line: the repository apt updates it from).
{
  echo apt
  [ -z "$apt_repo" ] || echo "$apt_repo"
} >"$app/usr/lib/corvane/share/corvane/packaged"
chmod 0644 "$app/usr/lib/corvane/share/corvane/packaged"
if [ -n "$apt_repo" ]; then
  # The organisation's repository: one flat directory ("Suites: /"), signed by its key alone.
  install -d -m 0755 "$app/etc/apt/keyrings"
  # A key apt can read: an OpenPGP public key, binary or ASCII-armoured (stored binary).
  install -d -m 0700 "$work/gnupg"
  gpg --homedir "$work/gnupg" --batch --show-keys --with-colons "$apt_key" 2>/dev/null | grep -q '^pub' ||
    { echo "$0: $apt_key is no OpenPGP public key" >&2; exit 1; }
  if grep -q -- '-----BEGIN PGP PUBLIC KEY BLOCK-----' "$apt_key"; then
    gpg --homedir "$work/gnupg" --batch --dearmor <"$apt_key" >"$work/key.gpg"
  else
    cp "$apt_key" "$work/key.gpg"
  fi
  install -m 0644 "$work/key.gpg" "$app/etc/apt/keyrings/corvane.gpg"
fi
ln -s ../lib/corvane/bin/corvane "$app/usr/bin/corvane"
install -D -m 0644 "$root/packaging/$app_id.desktop" "$app/usr/share/applications/$app_id.desktop"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date_iso/" "$root/packaging/$app_id.metainfo.xml" \
  >"$work/metainfo.xml"
install -D -m 0644 "$work/metainfo.xml" "$app/usr/share/metainfo/$app_id.metainfo.xml"
icons="$app/usr/share/icons/hicolor"
install -D -m 0644 "$root/packaging/corvane.svg" "$icons/scalable/apps/$app_id.svg"
for px in 48 128 256; do
  install -d -m 0755 "$icons/${px}x$px/apps"
  rsvg-convert -w "$px" -h "$px" -o "$icons/${px}x$px/apps/$app_id.png" "$root/packaging/corvane.svg"
  chmod 0644 "$icons/${px}x$px/apps/$app_id.png"
done
install -d -m 0755 "$app/usr/share/man/man1"
scdoc <"$root/packaging/corvane.1.scd" | gzip -9n >"$app/usr/share/man/man1/corvane.1.gz"
chmod 0644 "$app/usr/share/man/man1/corvane.1.gz"
docs "$app" corvane
# The window is Chromium in app mode; links and the login item go through xdg-utils. The
# session's GStreamer elements are plug-ins loaded at run time, which dpkg-shlibdeps never
# sees (webrtcbin, DTLS, SRTP and SCTP in -bad, the ICE transport in -nice, RTP in -good,
# appsrc and the sound encoder in -base); sound from the desktop needs pulsesrc, without
# which the app shares the screen silently and says so.
gst_runtime="gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice"
recommends="gstreamer1.0-pulseaudio" \
control "$app" corvane "$(shlibdeps "$app/usr/lib/corvane/bin/corvane"), chromium, xdg-utils, $gst_runtime" net \
  "remote desktop: share this screen or control another computer" \
  "Corvane connects two computers so that one can see and, when allowed," \
  "control the other: the shared computer streams its screen as video, the" \
  "person looking on moves its mouse, types, copies text both ways and" \
  "exchanges files. Access needs the approval of the person at the shared" \
  "computer, or a password or a one-time code." \
  "." \
  "Devices find each other through a Corvane server (package corvane-signal)" \
  "or directly on the local network."
if [ -n "$apt_repo" ]; then
  echo /etc/apt/keyrings/corvane.gpg >"$app/DEBIAN/conffiles"
  # The apt source is the administrator's file, not one the package ships (Debian's rule):
  # written on the first configuration unless one is there, left alone after that (it may
  # have been changed or turned off), removed on purge.
  cat >"$app/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = "configure" ]; then
  f="\${DPKG_ROOT:-}/etc/apt/sources.list.d/corvane.sources"
  if [ ! -e "\$f" ] && [ -d "\$(dirname "\$f")" ]; then
    cat >"\$f.dpkg-tmp" <<'SOURCE'
# The Corvane packages, from the organisation's own repository (installed by corvane).
Types: deb
URIs: $apt_repo
Suites: /
Signed-By: /etc/apt/keyrings/corvane.gpg
SOURCE
    chmod 0644 "\$f.dpkg-tmp"
    mv "\$f.dpkg-tmp" "\$f"
  fi
fi
EOF
  cat >"$app/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = "purge" ]; then
  rm -f "${DPKG_ROOT:-}/etc/apt/sources.list.d/corvane.sources"
fi
EOF
  chmod 0755 "$app/DEBIAN/postinst" "$app/DEBIAN/postrm"
fi
build_deb "$app" "corvane_${version}_$arch.deb"

# ---- corvane-signal ----
sig="$work/corvane-signal"
install -D -m 0755 "$build/src/server/corvane-signal" "$sig/usr/bin/corvane-signal"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$sig/usr/bin/corvane-signal"
install -D -m 0644 "$root/packaging/corvane-signal.json" "$sig/etc/corvane-signal/config.json"
install -D -m 0644 "$root/packaging/corvane-signal.service" \
  "$sig/lib/systemd/system/corvane-signal.service"
install -d -m 0755 "$sig/usr/share/man/man8"
scdoc <"$root/packaging/corvane-signal.8.scd" | gzip -9n >"$sig/usr/share/man/man8/corvane-signal.8.gz"
chmod 0644 "$sig/usr/share/man/man8/corvane-signal.8.gz"
docs "$sig" corvane-signal
install -m 0644 "$root/docs/self-hosting.md" "$sig/usr/share/doc/corvane-signal/self-hosting.md"
control "$sig" corvane-signal "$(shlibdeps "$sig/usr/bin/corvane-signal")" net \
  "signaling server for Corvane remote desktop devices" \
  "corvane-signal lets Corvane devices find each other: it signs devices in" \
  "with their keys, gives each a stable nine-digit ID, connects them by ID," \
  "relays the messages that set up their sessions, hands out STUN and TURN" \
  "servers and offers update packages. Session video and input do not pass" \
  "through it."
echo /etc/corvane-signal/config.json >"$sig/DEBIAN/conffiles"
# Enabled on installation, started by the administrator once configured (Debian policy for
# a service that needs configuring first). DPKG_ROOT is set when installing into another
# root: nothing there is running.
cat >"$sig/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = "configure" ] && [ -z "${DPKG_ROOT:-}" ]; then
  if command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper unmask corvane-signal.service >/dev/null || true
    if deb-systemd-helper --quiet was-enabled corvane-signal.service; then
      deb-systemd-helper enable corvane-signal.service >/dev/null || true
    else
      deb-systemd-helper update-state corvane-signal.service >/dev/null || true
    fi
  fi
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
    if [ -n "$2" ]; then
      deb-systemd-invoke try-restart corvane-signal.service >/dev/null || true
    fi
  fi
fi
EOF
cat >"$sig/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = "remove" ] && [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
  deb-systemd-invoke stop corvane-signal.service >/dev/null || true
fi
EOF
cat >"$sig/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ -z "${DPKG_ROOT:-}" ]; then
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
  fi
  if [ "$1" = "remove" ] && command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper mask corvane-signal.service >/dev/null || true
  fi
  if [ "$1" = "purge" ] && command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper purge corvane-signal.service >/dev/null || true
    deb-systemd-helper unmask corvane-signal.service >/dev/null || true
  fi
  # The dynamic user's state directory (the device registry): purge means nothing is left,
  # and the files would otherwise belong to a user id nobody has any more.
  if [ "$1" = "purge" ]; then
    rm -rf /var/lib/private/corvane-signal /var/lib/corvane-signal
  fi
fi
EOF
chmod 0755 "$sig/DEBIAN/postinst" "$sig/DEBIAN/prerm" "$sig/DEBIAN/postrm"
build_deb "$sig" "corvane-signal_${version}_$arch.deb"
