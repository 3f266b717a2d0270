#!/usr/bin/env bash
# The package on a booted systemd with a real sshd, as an administrator meets it: install,
# enable the PAM profiles, lock an account, remove, purge. After the remove and after the
# purge a password login and a key login work and a wrong password is still refused by
# pam_unix, both when pam-auth-update takes the module's lines out and when it cannot (common
# files edited by hand, a service file of the administrator's own).
# The container is booted by systemd-nspawn on an overlay of this machine's root file system
# (its changes in a tmpfs that goes with the private mount namespace), with loopback as its
# only network.
# usage: boot_trial.sh PACKAGE|DIR_OF_PACKAGE [MOUNT_POINT] (root only, else it skips)
set -euo pipefail
readme=$(cd "$(dirname "$0")/../.." && pwd)/README.md
deb=$1
[ -d "$deb" ] && deb=$(echo "$deb"/*.deb)
[ -f "$deb" ] || { echo "SKIP: no package at $1"; exit 0; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
mnt=${2:-/tmp/zlk-boot-trial.$$}

if [ -z "${ZLK_TRIAL_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: the trial needs root (mounts, a container)"; exit 0; }
  for tool in systemd-nspawn nsenter unshare sshd sshpass pam-auth-update pamtester; do
    command -v $tool >/dev/null || { echo "SKIP: $tool not installed (dev/test-packages.txt)"; exit 0; }
  done
  mkdir -p "$mnt"
  # A PID namespace of its own: when this script ends, however, every process it started
  # (the container with them) ends too.
  exec env ZLK_TRIAL_INSIDE=1 unshare --mount --pid --mount-proc --fork --kill-child "$0" "$deb" "$mnt"
fi

log=$mnt/trial
fail() {
  echo "FAIL: $*" >&2
  for f in "$log"/*.out; do [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
  if [ -n "${leader:-}" ]; then
    echo "--- journal" >&2
    in_ct journalctl -q --no-pager -n 40 _COMM=sshd + _SYSTEMD_UNIT=zelkora-pam.service >&2 || true
    # ZLK_TRIAL_HOLD=SECONDS keeps the container that long for a look inside.
    if [ -n "${ZLK_TRIAL_HOLD:-}" ]; then
      echo "held ${ZLK_TRIAL_HOLD}s: nsenter --target PID --mount --uts --ipc --net --pid," \
        "PID the child of: systemd-nspawn -q -D $root" >&2
      sleep "$ZLK_TRIAL_HOLD"
    fi
  fi
  exit 1
}

# The throw-away root: this machine's root read-only below, the changes in a tmpfs.
mount --make-rprivate /
mount -t tmpfs -o mode=0700 zlk-trial "$mnt"
mkdir "$mnt/upper" "$mnt/work" "$mnt/root" "$log"
root=$mnt/root
if ! mount -t overlay zlk-trial -o "lowerdir=/,upperdir=$mnt/upper,workdir=$mnt/work" "$root"; then
  echo "SKIP: this kernel cannot put an overlay over the root file system"; exit 0
fi
in_root() { chroot "$root" "$@"; }

# A host may forbid starting services from packages (a container's policy-rc.d).
rm -f "$root/usr/sbin/policy-rc.d"
# The package was never installed here; an earlier one left on this machine goes.
in_root dpkg -P zelkora-pam >/dev/null 2>&1 || true
# The common PAM files as pam-auth-update writes them on a fresh host.
in_root env DEBIAN_FRONTEND=noninteractive pam-auth-update --force >/dev/null 2>&1 ||
  fail "pam-auth-update cannot write the common PAM files"
grep -q pam_unix.so "$root/etc/pam.d/common-auth" || fail "no pam_unix in common-auth"
# One user with a password and a key. sshd listens on loopback, takes passwords (through
# PAM) and keys; the first value of a setting wins, so this file comes first.
user=zlktrial pass=right-Horse-7 wrong=wrong-Horse-7
in_root useradd -m -s /bin/sh "$user"
echo "$user:$pass" | in_root chpasswd
trial=/var/lib/zlk-trial
mkdir -p "$root$trial" "$root/home/$user/.ssh"
ssh-keygen -q -t ed25519 -N '' -f "$root$trial/id" >/dev/null
install -m 0600 "$root$trial/id.pub" "$root/home/$user/.ssh/authorized_keys"
in_root chown -R "$user:" "/home/$user/.ssh"
mkdir -p "$root/etc/ssh/sshd_config.d"
printf '%s\n' 'ListenAddress 127.0.0.1' 'UsePAM yes' 'PasswordAuthentication yes' \
  'KbdInteractiveAuthentication no' 'PubkeyAuthentication yes' 'MaxStartups 50' \
  >"$root/etc/ssh/sshd_config.d/00-zlk-trial.conf"
[ -e "$root/etc/ssh/ssh_host_ed25519_key" ] || in_root ssh-keygen -A >/dev/null
cp "$deb" "$root$trial/package.deb"
# A machine of its own (its journal apart from this machine's).
systemd-id128 new >"$root/etc/machine-id"
# Boot to sshd and what logins need (no /run/nologin), nothing else of this machine's services; the package's
# socket unit joins sockets.target once installed.
cat >"$root/etc/systemd/system/zlk-trial.target" <<'EOF'
[Unit]
Description=zelkora-pam package trial
Requires=basic.target ssh.service systemd-user-sessions.service
After=basic.target ssh.service systemd-user-sessions.service
AllowIsolate=yes
EOF

# Where PID 1 is not systemd there is no service manager to give the container a scope of
# its own: it stays in this process's (--keep-unit), unregistered.
keep=()
[ "$(cat /proc/1/comm)" = systemd ] || keep=(--keep-unit)
systemd-nspawn -q -D "$root" "${keep[@]}" --register=no --private-network --console=passive \
  -b systemd.unit=zlk-trial.target >"$log/boot.out" 2>&1 &
nspawn=$!
# The container's PID 1: the descendant of systemd-nspawn that runs systemd as PID 1 of
# its own PID namespace.
init_below() {
  local pid
  for pid in $(pgrep -P "$1"); do
    if [ "$(cat /proc/$pid/comm 2>/dev/null)" = systemd ] &&
      [ "$(awk '/^NSpid:/ {print (NF > 2 ? $NF : 0)}' /proc/$pid/status 2>/dev/null)" = 1 ]; then
      echo "$pid"
      return 0
    fi
    init_below "$pid" && return 0
  done
  return 1
}
leader=
for _ in $(seq 100); do
  leader=$(init_below $nspawn || true)
  [ -n "$leader" ] && break
  kill -0 $nspawn 2>/dev/null || fail "systemd-nspawn ended: $(tail -n 5 "$log/boot.out")"
  sleep 0.1
done
[ -n "$leader" ] || fail "the container has no init process"
in_ct() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- "$@"; }
stop_container() {
  kill -TERM $nspawn 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 $nspawn 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL $nspawn 2>/dev/null || true
}
trap stop_container EXIT
# Until its service manager answers (its socket appears during the boot), and until it
# has started what the boot asked for.
state=
for _ in $(seq 600); do
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded || $state == maintenance ]] && break
  kill -0 $nspawn 2>/dev/null || fail "systemd-nspawn ended: $(tail -n 5 "$log/boot.out")"
  sleep 0.2
done
[[ $state == running || $state == degraded ]] || fail "the container did not boot: $state"
in_ct systemctl is-active --quiet ssh.service || fail "sshd is not running"
echo "== booted (systemd $(in_ct systemctl --version | awk 'NR==1 {print $2}'), sshd on 127.0.0.1:22)"

ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
  -o ConnectTimeout=20 -o BatchMode=no)
password_login() {  # password_login PASSWORD: sshd's answer (0 when logged in)
  in_ct sshpass -p "$1" ssh "${ssh_opts[@]}" -o PreferredAuthentications=password \
    -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 "$user@127.0.0.1" true </dev/null 2>>"$log/ssh.out"
}
key_login() {
  in_ct ssh "${ssh_opts[@]}" -o PreferredAuthentications=publickey -o BatchMode=yes \
    -i "$trial/id" "$user@127.0.0.1" true </dev/null 2>>"$log/ssh.out"
}
journal_count() {  # journal_count PATTERN: sshd's journal lines that hold it
  in_ct journalctl -q --no-pager -o cat _COMM=sshd | grep -c -F -- "$1" || true
}
unix_failures() { journal_count "pam_unix(sshd:auth): authentication failure"; }
agent_refusals() { journal_count "pam_zelkora(sshd:auth): [ZLK_"; }
reaches() {  # reaches COUNTER N: waits (10 s at most) for the journal to show N lines
  for _ in $(seq 100); do
    [ "$($1)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# Logins as after any change: the right password and the key let the user in, a wrong
# password is refused and pam_unix (not some other line) is what refused it.
logins_work() {  # logins_work WHEN
  password_login "$pass" || fail "$1: a password login was refused"
  key_login || fail "$1: a key login was refused"
  before=$(unix_failures)
  password_login "$wrong" && fail "$1: a wrong password let the user in"
  reaches unix_failures $((before + 1)) || fail "$1: pam_unix did not refuse the wrong password"
}
# The module's lines of the auth stack, in order, as "module mode".
auth_modules() {
  awk '$1 == "auth" { m = $NF; for (i = 2; i <= NF; i++) if ($i ~ /\.so$/) { m = $i; if ($(i + 1) != "") m = m " " $(i + 1) } print m }' \
    "$root/etc/pam.d/common-auth" | sed 's/ nullok.*//'
}
mentions() { grep -l -s -E '^[[:space:]]*[^#[:space:]].*pam_zelkora\.so' "$root/etc/pam.d/"* | sed "s|^$root||" | sort | xargs; }

logins_work "before the install"

install_and_enable() {  # install_and_enable ROUND
  in_ct env DEBIAN_FRONTEND=noninteractive dpkg -i "$trial/package.deb" >"$log/install$1.out" 2>&1 ||
    fail "dpkg -i"
  grep -q 'pam-auth-update --enable zelkora zelkora-failed' "$log/install$1.out" ||
    fail "the installation does not say how to enable the PAM profiles"
  [ -z "$(mentions)" ] || fail "the PAM profiles are on before the administrator enabled them: $(mentions)"
  logins_work "installed, profiles off"
  in_ct env DEBIAN_FRONTEND=noninteractive pam-auth-update --enable zelkora zelkora-failed \
    >"$log/enable$1.out" 2>&1 || fail "pam-auth-update --enable"
  # Asked before the password, told of a failure after it (when every password module
  # failed), then pam_deny; pam_unix's success jumps over the report.
  order=$(auth_modules | grep -v pam_cap | head -n 5 | xargs)
  [ "$order" = "pam_zelkora.so check pam_unix.so pam_zelkora.so failed pam_deny.so pam_permit.so" ] ||
    fail "common-auth: $order"
  grep -qE '^account[[:space:]].*pam_zelkora\.so success' "$root/etc/pam.d/common-account" ||
    fail "common-account does not report successes"
}

echo "== install (mode of the configuration), enable, lock"
install_and_enable 1
[ "$(stat -c '%a %U:%G' "$root/etc/pam_zelkora/zlk.ini")" = "640 root:root" ] ||
  fail "the configuration is $(stat -c '%a %U:%G' "$root/etc/pam_zelkora/zlk.ini")"
# Ten different wrong passwords at once lock the account (the installed rule's attempts;
# a repeated one counts once).
before=$(unix_failures)
tries=()
for i in $(seq 10); do
  password_login "$wrong$i" &
  tries+=($!)
done
for try in "${tries[@]}"; do wait "$try" && fail "a wrong password let the user in"; done
reaches unix_failures $((before + 10)) || fail "pam_unix saw $(($(unix_failures) - before)) of 10 wrong passwords"
refused_before=$(agent_refusals)
password_login "$pass" && fail "ten wrong passwords did not lock the account"
reaches agent_refusals $((refused_before + 1)) || fail "the locked login was not refused by the agent"
# A key login does not run the auth stack; its success clears the account (and exempts
# the pair from its locks), so the password works again.
key_login || fail "a key login was refused while the password was locked"
password_login "$pass" || fail "the right password was refused after the key login"

echo "== remove (pam-auth-update takes the lines out)"
in_ct env DEBIAN_FRONTEND=noninteractive dpkg -r zelkora-pam >"$log/remove1.out" 2>&1 || fail "dpkg -r"
grep -q "zelkora-pam: warning" "$log/remove1.out" && fail "remove warned with no line left: $(cat "$log/remove1.out")"
[ -z "$(mentions)" ] || fail "left after remove: $(mentions)"
logins_work "after remove"
echo "== purge"
in_ct env DEBIAN_FRONTEND=noninteractive dpkg -P zelkora-pam >"$log/purge1.out" 2>&1 || fail "dpkg -P"
for gone in /etc/pam_zelkora /opt/zlk_pam_zelkora /run/ftpd.zelkora.sock /usr/share/pam-configs/zelkora; do
  [ ! -e "$root$gone" ] || fail "$gone left after purge"
done
logins_work "after purge"

echo "== install, enable, lines pam-auth-update cannot take out, remove, purge"
install_and_enable 2
# A module the administrator added by hand to the block pam-auth-update manages: it then
# leaves the common files alone.
sed -i '/^# end of pam-auth-update config/i auth\toptional\t\t\tpam_permit.so' "$root/etc/pam.d/common-auth"
# A service of the administrator's own with the README's lines for Dovecot (the first
# indented block of its section).
awk '/^### Dovecot/ { s = 1; next } s && /^#/ { exit } s && /^    / { b = 1; sub(/^    /, ""); print; next } b { exit }' \
  "$readme" >"$root/etc/pam.d/zlk-trial"
[ "$(grep -c pam_zelkora.so "$root/etc/pam.d/zlk-trial")" = 3 ] || fail "the README's Dovecot lines: $(cat "$root/etc/pam.d/zlk-trial")"
manual() { printf '%s\n' "$1" | in_ct pamtester zlk-trial "$user" authenticate acct_mgmt >/dev/null 2>&1; }
manual "$pass" || fail "the manual stack refused the right password"
in_ct env DEBIAN_FRONTEND=noninteractive dpkg -r zelkora-pam >"$log/remove2.out" 2>&1 || fail "dpkg -r"
for file in /etc/pam.d/common-auth /etc/pam.d/common-account /etc/pam.d/zlk-trial; do
  grep -q "  $file:" "$log/remove2.out" || fail "remove did not name $file: $(cat "$log/remove2.out")"
done
[ -n "$(mentions)" ] || fail "the hand-edited common files lost the lines: the case is not tried"
sed -n 's/^zelkora-pam: /  said: /p; s/^  \//  said:   \//p' "$log/remove2.out"
logins_work "after remove, lines left"
manual "$pass" || fail "after remove, the manual stack refused the right password"
manual "$wrong" && fail "after remove, the manual stack let a wrong password in"
in_ct env DEBIAN_FRONTEND=noninteractive dpkg -P zelkora-pam >"$log/purge2.out" 2>&1 || fail "dpkg -P"
logins_work "after purge, lines left"
manual "$pass" || fail "after purge, the manual stack refused the right password"
echo "booted trial: passed"
