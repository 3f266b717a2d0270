#!/usr/bin/env bash
# Builds the package the tests check (OUT/old) and a second one of a higher version from
# the same tree (OUT/new), for the upgrade.
# usage: build.sh SOURCE_DIR BUILD_DIR OUT
set -euo pipefail
src=$1 build=$2 out=$3
for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags cpack; do
  command -v $tool >/dev/null || { echo "SKIP: $tool not installed (dev/test-packages.txt)"; exit 0; }
done
rm -rf "$out"
mkdir -p "$out/old" "$out/new"
"$src/dev/package" -B "$build" -o "$out/old"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
"$src/dev/package" -B "$build" -o "$out/new" --version "$version+1"
