#!/usr/bin/env bash
# Installs, upgrades, removes and purges the package in a throw-away root: an overlay of
# the host's root file system in private mount, PID and network namespaces, so nothing
# reaches the host and every mount and process ends with the namespaces.
# usage: cycle.sh BUILD_DIR OLD_DIR NEW_DIR MOUNT_POINT: the packages in OLD_DIR and
# NEW_DIR, built from BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 deb=$(echo "$2"/*.deb) newer=$(echo "$3"/*.deb) mnt=$4
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# No package: the build test skipped (a failed build keeps this test from running at all).
[ -f "$deb" ] && [ -f "$newer" ] || { echo "SKIP: no packages in $2 and $3"; exit 0; }
salt=$(setting ZLK_SIGN_SALT)
config=$(setting ZLK_DEFAULT_CONFIG)

if [ -z "${ZLK_CYCLE_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: the install cycle needs root (namespaces, mounts, chroot)"; exit 0; }
  command -v unshare >/dev/null || { echo "SKIP: unshare not installed"; exit 0; }
  if ! unshare --mount --pid --net --fork true 2>/dev/null; then
    echo "SKIP: cannot make mount, PID and network namespaces here"; exit 0
  fi
  mkdir -p "$mnt"
  # --kill-child: if this script dies, everything started inside goes with it.
  exec env ZLK_CYCLE_INSIDE=1 unshare --mount --pid --net --fork --kill-child "$0" "$@"
fi

fail() {
  echo "FAIL: $*" >&2
  [ -f "$root/run/agent.log" ] && { echo "--- agent log" >&2; tail -n 30 "$root/run/agent.log" >&2; }
  [ -f "$root/run/systemctl.log" ] && { echo "--- systemctl calls" >&2; cat "$root/run/systemctl.log" >&2; }
  exit 1
}

# The throw-away root: the host's root file system read-only below, its changes in a tmpfs.
mount -t tmpfs -o mode=0700 zlk-deb "$mnt"
mkdir "$mnt/upper" "$mnt/work" "$mnt/root"
root=$mnt/root
if ! mount -t overlay zlk-deb -o "lowerdir=/,upperdir=$mnt/upper,workdir=$mnt/work" "$root"; then
  echo "SKIP: this kernel cannot put an overlay over the root file system"; exit 0
fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
in_root() { chroot "$root" "$@"; }

# The host may forbid starting services from packages (a container's policy-rc.d).
rm -f "$root/usr/sbin/policy-rc.d"
# systemd is not PID 1 here. It stands in as a directory that says "booted with systemd"
# and a systemctl that records each call and runs the installed agent as the units would
# (systemctl_stub.sh).
mkdir -p "$root/run/systemd/system"
mv "$root/usr/bin/systemctl" "$root/usr/bin/systemctl.real"
install -m 0755 "$here/systemctl_stub.sh" "$root/usr/bin/systemctl"
cp "$deb" "$root/tmp/old.deb"
cp "$newer" "$root/tmp/new.deb"
cp "$here/module_client.py" "$root/tmp/module_client.py"
calls() { grep -c -x -- "$1" "$root/run/systemctl.log" || true; }
agent_pid() { cat "$root/run/agent.pid" 2>/dev/null || true; }
key=/opt/zlk_pam_zelkora/key
sock=/opt/zlk_pam_zelkora/pam_zelkora.sock
ask() {  # ask TYPE USER HOST [HASH...]: the reply's action; waits for the socket first
  for _ in $(seq 300); do [ -S "$root$sock" ] && break; sleep 0.1; done
  in_root python3 /tmp/module_client.py "$sock" "$salt" "$key" "$@"
}
mode() { stat -c '%a %U:%G' "$root$1"; }

echo "== install over a state directory others may write"
mkdir -m 0777 "$root/opt/zlk_pam_zelkora"
in_root dpkg -i /tmp/old.deb >/dev/null 2>&1 && fail "installed over a world-writable state directory"
[ ! -e "$root$key" ] || fail "a key was written into a world-writable directory"
chmod 0711 "$root/opt/zlk_pam_zelkora"

echo "== install"
in_root dpkg --configure zelkora-pam >/dev/null || fail "dpkg --configure"
[ "$(mode /opt/zlk_pam_zelkora)" = "711 root:root" ] || fail "state directory: $(mode /opt/zlk_pam_zelkora)"
[ "$(mode /opt/zlk_pam_zelkora/db)" = "700 root:root" ] || fail "store directory: $(mode /opt/zlk_pam_zelkora/db)"
[ "$(mode $key)" = "600 root:root" ] || fail "key: $(mode $key)"
grep -qxE '[0-9a-f]{64}' "$root$key" || fail "key is not 32 random bytes in hex"
key_before=$(cat "$root$key")
[ "$(calls '--system daemon-reload')" = 1 ] || fail "no daemon-reload on install"
[ "$(calls '--quiet --system start zelkora-pam.socket')" = 1 ] || fail "socket unit not started on install"
[ -L "$root/etc/systemd/system/sockets.target.wants/zelkora-pam.socket" ] || fail "socket unit not enabled"
[ "$(ask check alice 203.0.113.5)" = ZLK_OK ] || fail "installed agent does not answer check with ZLK_OK"

echo "== postinst twice"
in_root env DPKG_MAINTSCRIPT_PACKAGE=zelkora-pam DPKG_MAINTSCRIPT_NAME=postinst \
  /var/lib/dpkg/info/zelkora-pam.postinst configure "" >/dev/null || fail "second postinst"
[ "$(cat "$root$key")" = "$key_before" ] || fail "second postinst replaced the key"
[ "$(mode $key)" = "600 root:root" ] || fail "key after second postinst: $(mode $key)"
[ "$(mode /opt/zlk_pam_zelkora/db)" = "700 root:root" ] || fail "store after second postinst"

echo "== lockout, edited configuration, upgrade"
for i in $(seq 10); do ask failed mallory 203.0.113.9 "fp$i" >/dev/null; done
[ "$(ask check mallory 203.0.113.9)" = ZLK_BLOCKED ] || fail "ten failures did not lock mallory"
echo "; edited by the operator" >>"$root$config"
edited=$(cat "$root$config")
pid_before=$(agent_pid)
in_root dpkg -i /tmp/new.deb >/dev/null || fail "upgrade"
[ "$(calls '--quiet --system restart zelkora-pam.service')" = 1 ] || fail "upgrade did not restart the agent once"
[ -n "$(agent_pid)" ] && [ "$(agent_pid)" != "$pid_before" ] || fail "the agent was not restarted"
[ "$(cat "$root$key")" = "$key_before" ] || fail "upgrade replaced the key"
[ "$(cat "$root$config")" = "$edited" ] || fail "upgrade replaced the edited configuration"
[ "$(ask check mallory 203.0.113.9)" = ZLK_BLOCKED ] || fail "the lockout did not survive the upgrade"
[ "$(ask check alice 203.0.113.5)" = ZLK_OK ] || fail "upgraded agent does not let alice in"

# The packaged PAM module, with the key the package made, in a PAM stack of its own.
module=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep '/security/pam_zelkora\.so$' || true)
if [ -n "$module" ] && in_root sh -c 'command -v pamtester' >/dev/null; then
  echo "== the PAM module"
  printf 'auth requisite pam_zelkora.so check\nauth required pam_permit.so\n' >"$root/etc/pam.d/zlk-deb-test"
  said=$(in_root pamtester -I rhost=203.0.113.9 zlk-deb-test mallory authenticate </dev/null 2>&1) &&
    fail "the PAM module let a locked account in"
  [[ $said == *"[ZLK_"*mallory* ]] || fail "the PAM module refused mallory without the agent's reason: $said"
  in_root pamtester -I rhost=203.0.113.5 zlk-deb-test alice authenticate </dev/null >/dev/null 2>&1 ||
    fail "the PAM module refused alice"
  rm "$root/etc/pam.d/zlk-deb-test"
else
  echo "(no PAM module in the package or no pamtester: the module is not tried)"
fi

echo "== remove"
in_root dpkg -r zelkora-pam >/dev/null || fail "dpkg -r"
[ "$(calls 'stop zelkora-pam.socket zelkora-pam.service')" = 1 ] || fail "remove did not stop the units"
[ ! -e "$root/usr/sbin/zelkora-pam" ] || fail "binary left after remove"
for kept in "$config" "$key" /opt/zlk_pam_zelkora/db/leveldb/CURRENT; do
  [ -e "$root$kept" ] || fail "remove deleted $kept"
done

echo "== purge"
# A failure the watchdog recorded and a log file, as a running host would have them.
printf '\x81\xaatimestamps\x90' >"$root/opt/zlk_pam_zelkora/pam_zelkora.watch"
mkdir -p "$root/var/log/zelkora-pam" && echo log >"$root/var/log/zelkora-pam/agent.log"
in_root dpkg -P zelkora-pam >/dev/null || fail "dpkg -P"
# Nothing of the package is left in the changed files, except dpkg's own records of it.
left=$(cd "$mnt/upper" && find . \( -path ./var/lib/dpkg -o -path ./var/log \) -prune -o -print |
  grep -E 'zelkora|zlk' || true)
[ -z "$left" ] || fail "left after purge: $left"
for gone in /opt/zlk_pam_zelkora /etc/pam_zelkora /var/log/zelkora-pam; do
  [ ! -e "$root$gone" ] || fail "$gone left after purge"
done
in_root dpkg-query -W zelkora-pam >/dev/null 2>&1 && fail "dpkg still knows the package"
echo "install, upgrade, remove, purge: passed"
