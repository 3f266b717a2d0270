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
version=$(setting CMAKE_PROJECT_VERSION)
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
-rw-r----- root/root .$config
-rw-r--r-- root/root ./usr/share/lintian/overrides/zelkora-pam
-rw-r--r-- root/root ./usr/share/man/man8/zelkora-pam.8.gz
-rw-r--r-- root/root $doc/copyright
-rw-r--r-- root/root $doc/changelog.gz
-rw-r--r-- root/root $doc/zlk.ini.example
-rw-r--r-- root/root $doc/dev.ini.example"
if [ -n "$pam_dir" ]; then
  expect+="
-rw-r--r-- root/root .$pam_dir/pam_zelkora.so
-rw-r--r-- root/root ./usr/share/man/man8/pam_zelkora.8.gz
-rw-r--r-- root/root ./usr/share/pam-configs/zelkora
-rw-r--r-- root/root ./usr/share/pam-configs/zelkora-failed"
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

# The conffile lists every key the agent reads (set, or commented out with its default),
# and no key it does not read.
src=$(setting zelkora_pam_SOURCE_DIR)
readers=$(ls "$src"/src/config/*.cpp | grep -v '_test\.cpp$')
read_keys=$(grep -ohE '\.(String|Int64|Int|Bool|List|rangeInt64|rangeInt)\("[A-Za-z_]+"' $readers |
  sed -E 's/.*\("//; s/"$//')
for rule in $(grep -ohE 'loadLockRule\(r, "[A-Z_]+"\)' $readers | sed -E 's/.*"(.*)".*/\1/'); do
  read_keys+=" ${rule}_TIMEOUT ${rule}_ATTEMPTS ${rule}_MINUTES"
done
read_keys=$(tr ' ' '\n' <<<"$read_keys" | grep . | sort -u)
[ "$(wc -l <<<"$read_keys")" -gt 30 ] || fail "found only these keys in src/config: $read_keys"
listed=$(sed -nE 's/^;?([A-Za-z_]+)[[:space:]]*=.*/\1/p' "$data$config" | sort -u)
[ "$listed" = "$read_keys" ] || fail "the conffile's keys differ from those the agent reads (<: agent only, >: conffile only):
$(diff <(echo "$read_keys") <(echo "$listed") | grep '^[<>]')"

# The README's samples show the version the package carries.
for sample in $(grep -ohE '^    version: +[^ ]+$|zelkora-pam_[0-9][^_ ]*_' "$src/README.md" | sed -E 's/.* //; s/^zelkora-pam_//; s/_$//'); do
  [ "$sample" = "$version" ] || fail "the README shows version $sample, the package is $version"
done

# The package's tree compiled the product alone: no test support, no test.
if ninja -C "$build" -t targets all | grep -E '^[^:]*(testing|_test)[^/:]*:'; then
  fail "the package's build compiled test code"
fi
# A check or success line that libpam keeps when the module is gone (after a remove)
# would refuse every login: each one skips a missing module.
if [ -n "$pam_dir" ]; then
  for profile in zelkora zelkora-failed; do
    grep -E 'pam_zelkora\.so (check|success)' "$data/usr/share/pam-configs/$profile" |
      grep -v 'module_unknown=ignore' && fail "$profile: a line without module_unknown=ignore"
  done
  grep -qxE '[[:space:]]*\[default=die\][[:space:]]+pam_zelkora\.so failed' "$data/usr/share/pam-configs/zelkora-failed" ||
    fail "zelkora-failed: the failed line must end the stack on a wrong password"
fi
# The one override (the conffile's mode) and nothing else.
[ "$(grep -v '^#' "$data/usr/share/lintian/overrides/zelkora-pam")" = \
  "zelkora-pam: non-standard-file-perm 0640 != 0644 [${config#/}]" ] || fail "lintian overrides: $(cat "$data/usr/share/lintian/overrides/zelkora-pam")"

# No error and no warning. Should a warning ever have to stay, it goes into a lintian
# overrides file of the package with its reason, never into this call.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian"
echo "package checked: $deb"
