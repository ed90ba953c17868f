#!/bin/bash
# The part of scripts/vm-test.sh that runs inside the freshly booted VM, as root, from a
# oneshot unit; its output goes to the host through the second serial port.
set -u
echo "vm-test: started $(date -u +%T), $(nproc) CPUs, kernel $(uname -r)"
passed=0
failed=0
check() {  # check <name> <command...>
  local name=$1
  shift
  if "$@" >/tmp/check.log 2>&1; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    tail -20 /tmp/check.log | sed 's/^/  | /'
  fi
}
export DEBIAN_FRONTEND=noninteractive
read -r want_pulled want_fetch </root/expected

# ---- install, as the README says ----
apt-get -qq update
used0=$(df -B1 --output=used / | tail -1)
pk0=$(dpkg-query -W -f '${db:Status-Status}\n' | grep -c '^installed$')
t0=$(date +%s)
check "apt install ./corvane*.deb" bash -c 'cd /root/debs && apt-get install -y ./corvane_*.deb ./corvane-signal_*.deb'
t1=$(date +%s)
apt-get clean
used1=$(df -B1 --output=used / | tail -1)
pk1=$(dpkg-query -W -f '${db:Status-Status}\n' | grep -c '^installed$')
pulled=$((pk1 - pk0))
installed_mb=$(((used1 - used0) / 1048576))
# What of it is Chromium's: its own dependency closure, as installed here.
chromium_mb=$(dpkg-query -W -f '${Installed-Size}\n' chromium chromium-common 2>/dev/null |
  awk '{s += $1} END {print int(s / 1024)}')
ours_kb=$(dpkg-query -W -f '${Installed-Size}\n' corvane corvane-signal | awk '{s += $1} END {print s}')
echo "vm-test: installed in $((t1 - t0))s: $pulled packages (the repository held $want_pulled," \
  "$((want_fetch / 1048576)) MB), $installed_mb MB on disk; corvane + corvane-signal" \
  "$((ours_kb / 1024)) MB, chromium + chromium-common $chromium_mb MB"
check "corvane-signal is enabled" systemctl is-enabled corvane-signal
check "corvane --version names apt" bash -c 'corvane --version | grep -q apt'

# ---- the test's own tools ----
apt-get install -y -qq xvfb xauth curl >/dev/null 2>&1

# ---- the server ----
t2=$(date +%s)
check "systemctl start corvane-signal" systemctl start corvane-signal
# Type=notify: start returned, so the port must take connections now (no retry).
check "/healthz right after start" curl -fsS --max-time 10 http://127.0.0.1:21116/healthz
t3=$(date +%s)
check "runs as a dynamic user" bash -c \
  '[ "$(ps -o user= -C corvane-signal)" != root ] && [ -d /var/lib/private/corvane-signal ]'
systemd-analyze security corvane-signal 2>/dev/null | tail -1 | sed 's/^/vm-test: security: /'

# ---- the app, as a normal user under Xvfb ----
# The VM's only interface is loopback, which neither the host's sessions nor coturn's relay use: a dummy
# interface stands in for the LAN card a real machine has.
ip link add lan0 type dummy && ip addr add 10.0.2.15/24 dev lan0 && ip link set lan0 up ||
  echo "vm-test: no dummy interface: $(ip -br link | tr '\n' ' ')"
start_app() {  # start_app <user> <display>
  local user=$1 display=$2 uid
  useradd -m -s /bin/bash "$user"
  uid=$(id -u "$user")
  mkdir -p "/run/user/$uid"
  chown "$user": "/run/user/$uid"
  chmod 0700 "/run/user/$uid"
  # The user's choice of server, as the settings page stores it: the one on this machine.
  runuser -u "$user" -- mkdir -p -m 0700 "/home/$user/.config/Corvane"
  echo '{"server": "127.0.0.1:21116"}' |
    runuser -u "$user" -- tee "/home/$user/.config/Corvane/settings.json" >/dev/null
  runuser -u "$user" -- sh -c "Xvfb $display -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.$user.log 2>&1 & echo \$! >/tmp/xvfb.$user.pid"
  # The display must be up before the app's browser looks for it (slow under emulation).
  for _ in $(seq 120); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.5
  done
  sleep 1
  runuser -u "$user" -- env HOME="/home/$user" XDG_RUNTIME_DIR="/run/user/$uid" DISPLAY="$display" \
    PATH=/usr/bin:/bin \
    sh -c "corvane >/tmp/app.$user.out 2>&1 & echo \$! >/tmp/app.$user.pid"
}
start_app alice :5
cp /tmp/app.alice.pid /tmp/app.pid
log=/home/alice/.config/Corvane/corvane.log
for _ in $(seq 180); do
  grep -q "window opened" "$log" 2>/dev/null && break
  sleep 1
done
check "the app's window opens" grep -q "window opened" "$log"
grep -q "window opened" "$log" || tail -5 /tmp/app.alice.out 2>/dev/null | sed 's/^/  | /'
check "the app can share this screen (no element missing)" bash -c \
  "grep -q 'screen backend' $log && ! grep -q 'GStreamer elements' $log"
for _ in $(seq 60); do
  journalctl -u corvane-signal | grep -q "device signed in" && break
  sleep 1
done
check "the app signs in to the local server" bash -c \
  "journalctl -u corvane-signal | grep 'device signed in'"
journalctl -u corvane-signal -o cat | grep 'device signed in' | sed 's/^/vm-test: server: /'
check "the app knows apt updates it" bash -c \
  "grep -rq 'installed with apt' $log /tmp/app.alice.out || corvane --version | grep -q apt"
kill "$(cat /tmp/app.pid)" 2>/dev/null
for _ in $(seq 30); do kill -0 "$(cat /tmp/app.pid)" 2>/dev/null || break; sleep 1; done
check "the app stops on SIGTERM" bash -c "! kill -0 $(cat /tmp/app.pid) 2>/dev/null"
# In order: no crash on the way out (the log keeps a fatal signal's report) and the last word.
check "the app ended cleanly" bash -c "! grep -q 'fatal error: signal' $log && tail -3 $log | grep -q 'Corvane stopped'"
kill "$(cat /tmp/xvfb.alice.pid)"
sed 's/^/  log| /' "$log" | tail -25

# ---- TURN over TLS, as docs/self-hosting.md (installed with the server) sets it up ----
# The ACME client's files stand in for certbot's (a self-signed certificate, root's alone as
# certbot leaves them); the deploy hook and coturn's configuration are the guide's own text.
doc=/usr/share/doc/corvane-signal/self-hosting.md
block() {  # block <line before it>: the indented block that follows that line in the guide
  awk -v start="$1" 'found && /^    / {print substr($0, 5); got = 1; next}
    found && got && !/^ *$/ {exit} index($0, start) {found = 1}' "$doc"
}
if apt-get install -y -qq coturn openssl >/dev/null 2>&1; then
  live=/etc/letsencrypt/live/corvane.example.org
  mkdir -p "$live"
  chmod 0700 /etc/letsencrypt/live
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=corvane.example.org -keyout "$live/privkey.pem" -out "$live/fullchain.pem" 2>/dev/null
  chmod 0600 "$live/privkey.pem"
  hook=/etc/letsencrypt/renewal-hooks/deploy/corvane
  mkdir -p "$(dirname "$hook")"
  block '`/etc/letsencrypt/renewal-hooks/deploy/corvane`:' >"$hook"
  chmod 0755 "$hook"
  block '`/etc/turnserver.conf`:' | sed 's/<a long random secret>/vm-test-secret/' >/etc/turnserver.conf
  check "the guide's deploy hook runs" "$hook"
  systemctl restart coturn
  for _ in $(seq 30); do
    ss -ltn | grep -q ':5349 ' && break
    sleep 1
  done
  check "TURN over TLS answers with the certificate" bash -c \
    'openssl s_client -connect 127.0.0.1:5349 -servername corvane.example.org -brief </dev/null 2>&1 |
       grep -q "CONNECTION ESTABLISHED"'
  systemctl is-active -q coturn || journalctl -u coturn -o cat | tail -15 | sed 's/^/vm-test: coturn: /'
  # The guide's files are the administrator's, not the packages': gone before the count below.
  rm -rf /etc/letsencrypt /etc/coturn/tls
else
  check "coturn and openssl install from the local repository" false
fi

# ---- remove, purge, what is left ----
check "apt remove" apt-get remove -y corvane corvane-signal
# Installed from files: apt forgets them after remove, dpkg still purges.
check "dpkg --purge" dpkg --purge corvane corvane-signal
left=$(find / -xdev \( -path /root -o -path /srv/repo -o -path /home -o -path /proc \) -prune -o \
  -iname '*corvane*' -print 2>/dev/null)
[ -z "$left" ] || echo "$left" | sed 's/^/vm-test: left: /'
check "nothing of ours is left outside the users' homes" test -z "$left"
echo "vm-test: in alice's home: $(cd /home/alice && find . -path '*Corvane*' -maxdepth 3 | tr '\n' ' ')"

echo "$passed passed, $failed failed"
echo "RESULT install=$((t1 - t0))s server=$((t3 - t2))s packages=$pulled installed=${installed_mb}MB" \
  "fetch=$((want_fetch / 1048576))MB ours=$((ours_kb / 1024))MB chromium=${chromium_mb}MB"
