#!/usr/bin/env bash
# A signed apt repository of the Debian packages (scripts/package-deb.sh), in the one flat
# directory that corvane-signal serves with --updates: Packages (and Packages.gz), Release,
# and its signatures InRelease and Release.gpg, made with Debian's apt-ftparchive and gpg.
# The release key lives in a GnuPG home of its own, kept away from the build machine's
# keys; its public half is what packages built with CORVANE_APT_KEY install for apt.
#
#   scripts/package-apt-repo.sh keygen GNUPGHOME PUBLIC_KEY_FILE [NAME]
#       makes the release key (no passphrase: keep GNUPGHOME itself safe) and writes its
#       public key, as apt's signed-by wants it, to PUBLIC_KEY_FILE
#   scripts/package-apt-repo.sh build GNUPGHOME REPO_DIR DEB...
#       adds the packages to REPO_DIR (packages already there stay, so older versions remain
#       installable) and writes and signs the index
#
# A device then uses, in /etc/apt/sources.list.d/corvane.sources (what the corvane package
# installs when built with CORVANE_APT_REPOSITORY and CORVANE_APT_KEY):
#   Types: deb
#   URIs: https://signal.example.org/updates/
#   Suites: ./
#   Signed-By: /etc/apt/keyrings/corvane.gpg
set -euo pipefail
usage() {
  echo "usage: $0 keygen GNUPGHOME PUBLIC_KEY_FILE [NAME]" >&2
  echo "       $0 build GNUPGHOME REPO_DIR DEB..." >&2
  exit 2
}
[ $# -ge 3 ] || usage
cmd=$1
export GNUPGHOME=$2
shift 2
gpg=(gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '')
# The agent this script started for the private home ends with it.
trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT

case "$cmd" in
keygen)
  [ $# -ge 1 ] && [ $# -le 2 ] || usage
  pub=$1
  name=${2:-Corvane release <corvane@kestrowan.com>}
  mkdir -p "$GNUPGHOME"
  chmod 0700 "$GNUPGHOME"
  if [ -n "$("${gpg[@]}" --list-secret-keys 2>/dev/null)" ]; then
    echo "$0: $GNUPGHOME already holds a key" >&2
    exit 1
  fi
  "${gpg[@]}" --quick-generate-key "$name" ed25519 sign never
  "${gpg[@]}" --export >"$pub"
  "${gpg[@]}" --list-keys --with-colons | awk -F: '$1 == "fpr" {print $10; exit}'
  ;;
build)
  [ $# -ge 2 ] || usage
  repo=$1
  shift
  mkdir -p "$repo"
  for deb in "$@"; do
    dpkg-deb --field "$deb" Package >/dev/null || { echo "$0: $deb is no package" >&2; exit 1; }
    [ "$(realpath "$deb")" = "$(realpath -m "$repo/$(basename "$deb")")" ] || cp "$deb" "$repo/"
  done
  cd "$repo"
  rm -f Packages Packages.gz Release InRelease Release.gpg
  # The server serves plain file names from the one directory: the packages are named
  # without the "./" apt-ftparchive puts before them.
  apt-ftparchive packages . | sed 's|^Filename: \./|Filename: |' >Packages
  gzip -9n <Packages >Packages.gz
  version=$(sed -n 's/^Version: //p' Packages | sort -V | tail -1)
  apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=Corvane \
    -o APT::FTPArchive::Release::Label=Corvane \
    -o APT::FTPArchive::Release::Suite=stable \
    -o APT::FTPArchive::Release::Codename=corvane \
    -o APT::FTPArchive::Release::Architectures="$(dpkg --print-architecture)" \
    -o APT::FTPArchive::Release::Description="Corvane $version" \
    release . >"$GNUPGHOME/Release.new"
  mv "$GNUPGHOME/Release.new" Release
  "${gpg[@]}" --digest-algo SHA512 --clearsign --output InRelease Release
  "${gpg[@]}" --digest-algo SHA512 --armor --detach-sign --output Release.gpg Release
  chmod 0644 Packages Packages.gz Release InRelease Release.gpg
  echo "$repo"
  ;;
*)
  usage
  ;;
esac
