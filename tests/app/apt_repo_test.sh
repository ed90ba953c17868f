#!/usr/bin/env bash
# The packages of a build served as a signed apt repository (scripts/package-apt-repo.sh) by
# a real corvane-signal (--updates) on a port of its own, and used by the real apt-get in a
# private apt root (its own configuration, lists, cache and dpkg status; nothing of the
# system's apt is read or changed): the app package built with the repository's address
# brings the source and the key that find it (and purge takes them away); a signed index is taken and the newer version
# downloaded; a tampered, unsigned or foreign-signed index is refused.
#
#   tests/app/apt_repo_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

# ---- the server, on a port of its own, serving an empty update directory for now ----
served="$tmp/served"
mkdir -p "$served" "$tmp/data"
# It tells its address the way it tells systemd (READY=1 with STATUS), on a socket of ours.
cat >"$tmp/start.py" <<'PY'
import os, socket, subprocess, sys
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.settimeout(120)
p = subprocess.Popen(sys.argv[3:], env=dict(os.environ, NOTIFY_SOCKET=path),
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=open(sys.argv[2], "w"))
print(p.pid, flush=True)
try:
    while True:
        fields = dict(l.split("=", 1) for l in s.recv(4096).decode().split("\n") if "=" in l)
        if fields.get("READY") == "1":
            print(fields.get("STATUS", ""), flush=True)
            break
except socket.timeout:
    print("", flush=True)
PY
{
  read -r server
  read -r ready
} < <(python3 "$tmp/start.py" "$tmp/notify" "$tmp/server.log" "$build/src/server/corvane-signal" \
  --listen 127.0.0.1:0 --metrics off --data "$tmp/data" --updates "$served")
addr=${ready#listening on }
[[ "$addr" =~ ^127\.0\.0\.1:[0-9]+$ ]] || { cat "$tmp/server.log" >&2; echo "FAIL: server: $ready" >&2; exit 1; }
repo_url="http://$addr/updates/"
echo "server at $addr"

# ---- the release key and the packages built for this repository ----
key="$tmp/release.gpg"
"$root/scripts/package-apt-repo.sh" keygen "$tmp/gnupg" "$key" >/dev/null
mapfile -t debs < <(CORVANE_APT_REPOSITORY="$repo_url" CORVANE_APT_KEY="$key" \
  "$root/scripts/package-deb.sh" "$build" "$tmp/out")
[ ${#debs[@]} -eq 2 ] || { echo "FAIL: expected two packages, got: ${debs[*]}" >&2; exit 1; }
app=${debs[0]}
version=$(dpkg-deb --field "$app" Version)
"$root/scripts/package-apt-repo.sh" build "$tmp/gnupg" "$tmp/repo" "${debs[@]}" >/dev/null
for f in Packages Packages.gz Release InRelease Release.gpg "$(basename "$app")"; do
  [ -s "$tmp/repo/$f" ] || fail "the repository lacks $f"
done
gpgv --keyring "$key" "$tmp/repo/Release.gpg" "$tmp/repo/Release" 2>/dev/null ||
  fail "Release.gpg does not verify with the release key"

# What the app package brings for apt, installed into a throw-away root with dpkg (its
# dependencies are known to be missing there): the key as a conffile, and the source its
# postinst writes.
x="$tmp/app"
mkdir -p "$x/var/lib/dpkg/info" "$x/var/lib/dpkg/updates" "$x/etc/apt/sources.list.d"
touch "$x/var/lib/dpkg/status"
dpkg --root="$x" --force-depends --force-script-chrootless --log=/dev/null -i "$app" \
  >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i"; }
src="$x/etc/apt/sources.list.d/corvane.sources"
grep -qx "URIs: $repo_url" "$src" || fail "the package's apt source: $(cat "$src")"
grep -qx "Suites: /" "$src" || fail "the source is not the flat repository"
grep -qx "Signed-By: /etc/apt/keyrings/corvane.gpg" "$src" || fail "the source is not signed-by its key"
cmp -s "$key" "$x/etc/apt/keyrings/corvane.gpg" || fail "the package's key is not the release key"
grep -qx /etc/apt/keyrings/corvane.gpg <<<"$(dpkg-deb --ctrl-tarfile "$app" | tar -xO ./conffiles)" ||
  fail "the key is not a conffile"
# A source the administrator changed stays as it is when the package is configured again.
cp "$src" "$tmp/source.kept"
echo "Enabled: no" >>"$src"
dpkg --root="$x" --force-depends --force-script-chrootless --log=/dev/null -i "$app" \
  >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i again"; }
grep -qx "Enabled: no" "$src" || fail "configuring the package again rewrote the administrator's source"
cp "$tmp/source.kept" "$src"
lintian --fail-on error --tag-display-limit 0 "$app" >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log" >&2; fail "lintian on the package with the apt source"; }
said=$("$x/usr/lib/corvane/bin/corvane" --version | sed -n 's/^updates: //p')
[ "$said" = "Corvane was installed with apt and is updated with the system's other packages (apt upgrade) from $repo_url." ] ||
  fail "the app says about its updates: $said"

# ---- a private apt root: the package's source and key, a dpkg status of its own ----
# The status holds the app at an older version and stand-ins for everything it depends on,
# so that apt resolves the upgrade from this repository alone.
apt_root() {  # apt_root <dir>: a fresh root; prints nothing
  local r=$1
  rm -rf "$r"
  mkdir -p "$r/etc/sources.list.d" "$r/etc/apt.conf.d" "$r/etc/preferences.d" \
    "$r/etc/trusted.gpg.d" "$r/state/lists/partial" "$r/cache/archives/partial" "$r/log"
  cp "$x/etc/apt/keyrings/corvane.gpg" "$r/corvane.gpg"
  sed "s|^Signed-By: .*|Signed-By: $r/corvane.gpg|" "$src" >"$r/etc/sources.list.d/corvane.sources"
  python3 - "$app" >"$r/status" <<'PY'
import re, subprocess, sys
deps = subprocess.run(["dpkg-deb", "--field", sys.argv[1], "Depends"], capture_output=True,
                      text=True, check=True).stdout
names = {re.split(r"[\s(:]", alt.strip())[0] for d in deps.split(",") for alt in d.split("|")[:1]}
names.discard("")
def stanza(name, version):
    return (f"Package: {name}\nStatus: install ok installed\nPriority: optional\n"
            f"Section: misc\nMaintainer: Test <test@localhost>\nArchitecture: amd64\n"
            f"Version: {version}\nDescription: stand-in\n\n")
sys.stdout.write(stanza("corvane", "0.0.1"))
for n in sorted(names):
    sys.stdout.write(stanza(n, "999:1"))
PY
  # Only this file is read (APT_CONFIG): not the system's apt.conf.d, sources or keys.
  cat >"$r/apt.conf" <<CONF
Dir::State "$r/state/";
Dir::State::status "$r/status";
Dir::Cache "$r/cache/";
Dir::Etc "$r/etc/";
Dir::Etc::sourcelist "$r/etc/sources.list";
Dir::Log "$r/log/";
APT::Architecture "$(dpkg --print-architecture)";
APT::Architectures { "$(dpkg --print-architecture)"; };
APT::Get::List-Cleanup "true";
Acquire::Retries "0";
CONF
  [ "$(id -u)" -ne 0 ] || echo 'APT::Sandbox::User "root";' >>"$r/apt.conf"
  touch "$r/etc/sources.list"
}
aptq() {  # aptq <root> <apt-get|apt-cache> <args...>
  local r=$1 tool=$2
  shift 2
  APT_CONFIG="$r/apt.conf" "$tool" -q "$@"
}
serve() {  # serve <dir>: what the server's update directory holds from now on
  rm -rf "${served:?}"/*
  cp -a "$1"/. "$served"/
}

# ---- the signed repository: taken, and the newer version downloaded ----
serve "$tmp/repo"
r="$tmp/root"
apt_root "$r"
if ! aptq "$r" apt-get update >"$tmp/update.log" 2>&1 || grep -q '^[WE]:' "$tmp/update.log"; then
  cat "$tmp/update.log" >&2
  fail "apt-get update of the signed repository"
fi
candidate=$(aptq "$r" apt-cache policy corvane | sed -n 's/^ *Candidate: //p')
[ "$candidate" = "$version" ] || fail "apt's candidate for corvane is '$candidate', not $version"
if aptq "$r" apt-get -y --download-only install corvane >"$tmp/install.log" 2>&1; then
  got="$r/cache/archives/$(basename "$app" | sed 's/:/%3a/')"
  cmp -s "$got" "$app" || fail "the downloaded package is not the one in the repository"
else
  cat "$tmp/install.log" >&2
  fail "apt-get install --download-only corvane"
fi
grep -q "corvane" <<<"$(aptq "$r" apt-get -s upgrade)" || fail "apt-get upgrade would not upgrade corvane"

# ---- what is refused ----
# Each case is a copy of the good repository changed after signing; apt must fail the update
# and keep no index of it, so nothing from it could be installed.
variant() {  # variant <name>: a fresh copy of the good repository
  rm -rf "$tmp/bad"
  cp -a "$tmp/repo" "$tmp/bad"
}
refused() {  # refused <case> <what the log must say (ERE)>
  local name=$1 why=$2 rr="$tmp/root-$1"
  serve "$tmp/bad"
  apt_root "$rr"
  if aptq "$rr" apt-get update >"$tmp/$name.log" 2>&1 && ! grep -q '^E:' "$tmp/$name.log"; then
    cat "$tmp/$name.log" >&2
    fail "$name: apt-get update took the repository"
  fi
  grep -Eq "$why" "$tmp/$name.log" || { cat "$tmp/$name.log" >&2; fail "$name: no '$why' in the log"; }
  echo "refused $name: $(grep -E "$why" "$tmp/$name.log" | head -1)"
  if ls "$rr/state/lists/" | grep -q '_Packages'; then fail "$name: apt kept an index of it"; fi
  if [ -n "$(aptq "$rr" apt-cache madison corvane 2>/dev/null)" ]; then
    fail "$name: apt offers corvane from it"
  fi
}
# A package list with a package of the attacker's (Release still names the old hashes).
variant
sed -i '0,/^Version: .*/s//Version: 99.0/' "$tmp/bad/Packages"
gzip -9n <"$tmp/bad/Packages" >"$tmp/bad/Packages.gz"
refused packages "Hash Sum mismatch|hashes|Hash"
# The signed Release changed after signing (new hashes for a tampered list).
variant
sed -i '0,/^Version: .*/s//Version: 99.0/' "$tmp/bad/Packages"
gzip -9n <"$tmp/bad/Packages" >"$tmp/bad/Packages.gz"
(cd "$tmp/bad" && apt-ftparchive release . >"$tmp/Release.new")
python3 - "$tmp/bad/InRelease" "$tmp/Release.new" <<'PY'
import sys
signed, fresh = sys.argv[1], open(sys.argv[2]).read()
text = open(signed).read()
head, rest = text.split("\n\n", 1)
body, sig = rest.split("-----BEGIN PGP SIGNATURE-----", 1)
open(signed, "w").write(head + "\n\n" + fresh + "-----BEGIN PGP SIGNATURE-----" + sig)
PY
cp "$tmp/Release.new" "$tmp/bad/Release"
refused release "BADSIG|invalid|not signed"
# No signatures at all.
variant
rm "$tmp/bad/InRelease" "$tmp/bad/Release.gpg"
refused unsigned "is not signed"
# Signed, but by a key that is not the release key.
variant
"$root/scripts/package-apt-repo.sh" keygen "$tmp/gnupg-other" "$tmp/other.gpg" >/dev/null
rm -f "$tmp/bad/Packages.gz" "$tmp/bad/Release" "$tmp/bad/InRelease" "$tmp/bad/Release.gpg"
debs_bad=("$tmp/bad"/*.deb)
"$root/scripts/package-apt-repo.sh" build "$tmp/gnupg-other" "$tmp/bad" "${debs_bad[@]}" >/dev/null
refused foreign "NO_PUBKEY|not signed|signatures couldn't be verified"

# Purge takes the source and the key away.
dpkg --root="$x" --force-script-chrootless --log=/dev/null --purge corvane >"$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log" >&2; fail "dpkg --purge"; }
for f in "$src" "$x/etc/apt/keyrings/corvane.gpg"; do
  [ ! -e "$f" ] || fail "$f is left after purge"
done

[ $status -eq 0 ] && echo "PASS: apt repository of $version served by corvane-signal at $addr"
exit $status
