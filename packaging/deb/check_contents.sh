#!/usr/bin/env bash
# Checks a built package without installing it: files and modes, control fields and
# dependencies, conffiles, maintainer scripts, lintian.
# usage: check_contents.sh BUILD_DIR DIR: the package in DIR, built from BUILD_DIR
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dpkg-deb lintian; do
  command -v $tool >/dev/null || { echo "SKIP: $tool not installed (dev/test-packages.txt)"; exit 0; }
done
deb=$(echo "$2"/*.deb)
# No package: the build test skipped (a failed build keeps this test from running at all).
[ -f "$deb" ] || { echo "SKIP: no package in $2"; exit 0; }
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(setting ZLK_VERSION)
config=$(setting ZLK_DEFAULT_CONFIG)
# The PAM module is packed once the build has it (its install directory is then set).
pam_dir=$(setting ZLK_PAM_MODULE_DIR)
[[ -z $pam_dir || $pam_dir == /* ]] || pam_dir=/usr/$pam_dir
arch=$(dpkg --print-architecture)
doc=./usr/share/doc/zelkora-pam

# Every file, its mode and owner; directories aside.
expect="-rwxr-xr-x root/root ./usr/sbin/zelkora-pam
-rw-r--r-- root/root ./usr/lib/systemd/system/zelkora-pam.service
-rw-r--r-- root/root ./usr/lib/systemd/system/zelkora-pam.socket
-rw-r--r-- root/root .$config
-rw-r--r-- root/root ./usr/share/man/man8/zelkora-pam.8.gz
-rw-r--r-- root/root $doc/copyright
-rw-r--r-- root/root $doc/changelog.gz
-rw-r--r-- root/root $doc/zlk.ini.example
-rw-r--r-- root/root $doc/dev.ini.example"
if [ -n "$pam_dir" ]; then
  expect+="
-rw-r--r-- root/root .$pam_dir/pam_zelkora.so
-rw-r--r-- root/root ./usr/share/man/man8/pam_zelkora.8.gz"
fi
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
[ "$got" = "$(sort <<<"$expect")" ] || fail "file list differs:
$(diff <(sort <<<"$expect") <(echo "$got"))"
# State is made by the maintainer scripts, never shipped (dpkg would delete it on removal).
if dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '^\./(opt|var|run)(/|$)'; then
  fail "the package ships state directories"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zelkora-pam ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
depends=$(field Depends)
# From dpkg-shlibdeps: the C library and the libraries the agent links, with versions.
for lib in 'libc6 (>= ' 'libleveldb' 'libssl3 (>= ' 'libcurl' 'libldns' 'libsystemd0' 'init-system-helpers'; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
if [ -n "$pam_dir" ]; then
  [[ $depends == *libpam0g* ]] || fail "Depends lacks libpam0g: $depends"
fi
[[ $depends != *-dev* && $depends != *gtest* ]] || fail "Depends names a build package: $depends"

ctrl=$(mktemp -d)
trap 'rm -rf "$ctrl"' EXIT
dpkg-deb -e "$deb" "$ctrl"
[ "$(cat "$ctrl/conffiles")" = "$config" ] || fail "conffiles: $(cat "$ctrl/conffiles")"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$ctrl/$script")" = 755 ] || fail "$script mode $(stat -c %a "$ctrl/$script")"
  sh -n "$ctrl/$script" || fail "$script: syntax"
done

data=$ctrl/data
dpkg-deb -x "$deb" "$data"
grep -qx "ExecStart=/usr/sbin/zelkora-pam -f $config" "$data/usr/lib/systemd/system/zelkora-pam.service" ||
  fail "service unit does not start /usr/sbin/zelkora-pam on $config"
cmp -s "$data$config" "$data/$doc/zlk.ini.example" || fail "the conffile is not the example configuration"

# No error and no warning. Should a warning ever have to stay, it goes into a lintian
# overrides file of the package with its reason, never into this call.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian"
echo "package checked: $deb"
