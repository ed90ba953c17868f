#!/usr/bin/env bash
# Installs the Debian packages of a build on a fresh Debian 12 system and uses them there:
# a debootstrap root file system (systemd and the distribution's kernel, nothing of ours)
# booted with qemu, with no network and a local apt repository of exactly the packages that
# `apt install ./corvane*.deb` needs (downloaded with apt) plus the few the test itself uses
# (Xvfb, curl, coturn, openssl). Inside, as a new user would: install both packages, start
# the server with systemctl and ask it /healthz at once, run the app as a normal user under
# Xvfb, set up TURN over TLS as docs/self-hosting.md says, then remove and purge both and
# list what is left.
#
#   scripts/vm-test.sh BUILD_DIR
#
# Slow (about ten minutes under software emulation with two virtual CPUs: two for the KVM
# probe, six and a half the apt install; the first run also debootstraps the base, a minute
# and a half more), so scripts/test.sh runs it
# only with CORVANE_VM_TEST=1. Needs root, debootstrap, qemu-system-x86 and network
# access to Debian's archive on the machine that runs it (the VM itself has none).
# CORVANE_VM_DIR keeps the base root file system between runs (default BUILD_DIR/vm);
# CORVANE_VM_ACCEL=kvm|tcg forces an accelerator (default: KVM when it boots, else TCG).
# Prints "N passed, M failed" and a RESULT line with the timings and sizes.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
vmdir=${CORVANE_VM_DIR:-$build/vm}
mirror=${CORVANE_VM_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (debootstrap, chroot)" >&2; exit 2; }
CORVANE_VM_TEST=1 "$(dirname "$0")/install-deps.sh"
for tool in debootstrap qemu-system-x86_64 mkfs.ext4 dpkg-scanpackages; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/deps/vm.txt)" >&2; exit 2; }
done
mkdir -p "$vmdir"
start=$(date +%s)
work=$(mktemp -d "$vmdir/run.XXXXXX")
mounted=()
cleanup() {
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the base system, kept between runs ----
base="$vmdir/base"
if [ ! -e "$base/.complete" ]; then
  echo "vm-test: debootstrap $suite into $base"
  rm -rf "$base" "$base.new"
  debootstrap --include=systemd-sysv,linux-image-amd64,dbus "$suite" "$base.new" "$mirror" \
    >"$vmdir/debootstrap.log" 2>&1 || { tail -20 "$vmdir/debootstrap.log" >&2; exit 1; }
  touch "$base.new/.complete"
  mv "$base.new" "$base"
fi
t_base=$(date +%s)

# ---- this run's root: the base, our packages and the local repository ----
r="$work/root"
cp -a "$base" "$r"
rm -f "$r/.complete"
mapfile -t debs < <("$root/scripts/package-deb.sh" "$build" "$r/root/debs")
[ ${#debs[@]} -eq 2 ] || { echo "$0: package-deb.sh made no packages" >&2; exit 1; }
# As on a system installed from the archive: the distribution, its updates and security.
cat >"$r/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
EOF
cp /etc/resolv.conf "$r/etc/resolv.conf"
for m in proc sys dev; do
  mount --bind "/$m" "$r/$m"
  mounted+=("$r/$m")
done
inroot() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
inroot apt-get -qq update
arch="$r/var/cache/apt/archives"
rm -f "$arch"/*.deb
inroot apt-get -qq -y --download-only install "${debs[@]#"$r"}" >/dev/null
ours_pulled=$(find "$arch" -maxdepth 1 -name '*.deb' | wc -l)
ours_fetch=$(du -cb "$arch"/*.deb | tail -1 | cut -f1)
# The test's own tools: the X server for the app, curl for /healthz, coturn and openssl for
# the guide's TURN over TLS.
inroot apt-get -qq -y --download-only install xvfb xauth curl coturn openssl >/dev/null
repo="$r/srv/repo"
mkdir -p "$repo"
mv "$arch"/*.deb "$repo/"
(cd "$repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
for m in "${mounted[@]}"; do umount -l "$m"; done
mounted=()
# The installed system knows no other source than the local repository.
echo "deb [trusted=yes] file:/srv/repo ./" >"$r/etc/apt/sources.list"
rm -rf "$r/var/lib/apt/lists"/* "$r/etc/resolv.conf"
mkdir -p "$r/var/lib/apt/lists/partial"
t_repo=$(date +%s)

# ---- what runs inside at boot ----
echo pkg-test >"$r/etc/hostname"
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$r/etc/fstab"
install -m 0755 "$root/scripts/vm-test-inside.sh" "$r/root/pkg-test.sh"
echo "$ours_pulled $ours_fetch" >"$r/root/expected"
cat >"$r/etc/systemd/system/pkg-test.service" <<'EOF'
[Unit]
Description=Package test (scripts/vm-test.sh)
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/root/pkg-test.sh
StandardOutput=file:/dev/ttyS1
StandardError=inherit
ExecStopPost=/bin/systemctl --no-block poweroff
[Install]
WantedBy=multi-user.target
EOF
ln -s /etc/systemd/system/pkg-test.service \
  "$r/etc/systemd/system/multi-user.target.wants/pkg-test.service"
# The kernel and initramfs boot from outside the image.
kernel=$(ls "$r"/boot/vmlinuz-* | sort -V | tail -1)
initrd=$(ls "$r"/boot/initrd.img-* | sort -V | tail -1)
cp "$kernel" "$work/vmlinuz"
cp "$initrd" "$work/initrd.img"
size_mb=$(($(du -sm "$r" | cut -f1) + 3072))
mkfs.ext4 -q -F -L corvane-vm -d "$r" "$work/disk.img" "${size_mb}M"
rm -rf "$r"
t_image=$(date +%s)

# ---- boot ----
boot() {  # boot <accel> <seconds>: 0 when the test inside ran to its end
  local accel=$1 limit=$2
  : >"$work/console.log"
  : >"$work/test.log"
  local opts=(-accel "$accel")
  [ "$accel" = tcg ] && opts=(-accel tcg,thread=multi -cpu max)
  [ "$accel" = kvm ] && opts+=(-cpu host)
  timeout "$limit" qemu-system-x86_64 "${opts[@]}" -m 4096 -smp 2 -nographic -no-reboot \
    -nic none -monitor none -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 systemd.show_status=0 quiet" \
    -drive "file=$work/disk.img,format=raw,if=virtio" -snapshot \
    -serial "file:$work/console.log" -serial "file:$work/test.log" \
    >"$work/qemu.log" 2>&1 &
  local qpid=$!
  # KVM that cannot boot this kernel shows no start of the test in time: give up early.
  if [ "$accel" = kvm ]; then
    local waited=0
    while kill -0 "$qpid" 2>/dev/null && ! grep -q '^vm-test: started' "$work/test.log"; do
      sleep 2
      waited=$((waited + 2))
      if [ $waited -ge 120 ]; then
        kill "$qpid" 2>/dev/null || true
        wait "$qpid" 2>/dev/null || true
        return 1
      fi
    done
  fi
  wait "$qpid" || true
  grep -q '^RESULT ' "$work/test.log"
}
accel=${CORVANE_VM_ACCEL:-}
ran=0
t_probe=$t_image  # the end of a KVM attempt that could not boot
if [ -z "$accel" ] || [ "$accel" = kvm ]; then
  if [ -w /dev/kvm ] && boot kvm 1800; then
    accel=kvm
    ran=1
  elif [ "${CORVANE_VM_ACCEL:-}" = kvm ]; then
    echo "vm-test: the VM did not boot under KVM" >&2
  else
    echo "vm-test: KVM cannot run this kernel here; software emulation (TCG)"
  fi
  [ $ran -eq 1 ] || t_probe=$(date +%s)
fi
if [ $ran -eq 0 ] && [ "${CORVANE_VM_ACCEL:-}" != kvm ]; then
  accel=tcg
  boot tcg 3600 && ran=1
fi
end=$(date +%s)
# The serial line ends lines with CR LF.
tr -d '\r' <"$work/test.log" >"$work/test.txt"
mv "$work/test.txt" "$work/test.log"
cat "$work/test.log"
mkdir -p "$vmdir/logs"
cp "$work/test.log" "$work/console.log" "$vmdir/logs/"
if [ $ran -eq 0 ]; then
  echo "vm-test: the test inside did not finish (console: $vmdir/logs/console.log)" >&2
  tail -30 "$work/console.log" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
inside=$(grep '^RESULT ' "$work/test.log" | tail -1)
echo "RESULT accel=$accel base=$((t_base - start))s repo=$((t_repo - t_base))s" \
  "image=$((t_image - t_repo))s kvm-probe=$((t_probe - t_image))s vm=$((end - t_probe))s" \
  "total=$((end - start))s" \
  "${inside#RESULT }"
grep -Eq '^[0-9]+ passed, 0 failed$' "$work/test.log"
