#!/usr/bin/env bash
# The rig as a new user meets it, after scripts/setup:
#  - scripts/run with a picture named from another folder writes the console tool's mosaic beside
#    the picture under the default name, and says so with the name as the user gave it; a JPEG and
#    a PNG photo too;
#  - the Windows build finds Google Benchmark's sources under $XDG_CACHE_HOME, where setup puts
#    them (a stand-in source folder is enough: only the configuration is checked), and the format
#    libraries there too; without them it stops and says to run setup;
#  - setup leaves dpkg-source, which apt-get source needs, and a source entry for every archive of
#    the binary entries, in whichever file either is (scripts/apt-source-entries);
#  - the Windows builds' format libraries are pinned at the native build's versions: a pin older
#    than an installed version whose sources can be fetched fails (the Windows builds would lack
#    its fixes), one whose sources this machine cannot fetch is a warning, shown; a pin that
#    cannot be fetched, or a source file whose checksum is not the pinned one, stops
#    scripts/winlibs before anything is built, naming the library and the version; the cache
#    folder's key follows the pins;
#  - the version the build writes: X.Y.Z from a tag vX.Y.Z on the commit, else 0.0.0-dev and the
#    commit's short hash; 0.0.0-dev for sources that are no git checkout of their own (unpacked
#    inside another checkout, or where git is missing); the version given, when one is.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/velmira-rig.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # what command...
  local what=$1
  shift
  if "$@"; then echo "rig: ok: $what"; else echo "rig: FAILED: $what"; failures=$((failures + 1)); fi
}

mkdir -p "$work/pics" "$work/here"
convert -size 64x48 gradient:yellow-navy -fill red -draw "circle 32,24 32,10" -type TrueColor \
  BMP3:"$work/pics/cat.bmp"
(cd "$work/here" && "$root/scripts/run" ../pics/cat.bmp) > "$work/run.log" 2>&1
check "scripts/run ../pics/cat.bmp writes ../pics/cat-mosaic.bmp" test -s "$work/pics/cat-mosaic.bmp"
check "scripts/run names the file as the user would" grep -qx '\[run\] wrote ../pics/cat-mosaic.bmp' "$work/run.log"
"$root/build/bench/src/cli/velmira-cli" "$work/pics/cat.bmp" "$work/expected.bmp"
check "the file is the console tool's mosaic" cmp -s "$work/pics/cat-mosaic.bmp" "$work/expected.bmp"
[ -s "$work/pics/cat-mosaic.bmp" ] || sed 's/^/  run: /' "$work/run.log"
# The first thing a user gives it: a photo.
convert "$work/pics/cat.bmp" -quality 90 "$work/pics/photo.jpg"
convert "$work/pics/cat.bmp" "PNG24:$work/pics/drawing.png"
for photo in photo.jpg drawing.png; do
  (cd "$work/here" && "$root/scripts/run" "../pics/$photo") > "$work/run-$photo.log" 2>&1
  check "scripts/run ../pics/$photo writes ../pics/${photo%.*}-mosaic.bmp" test -s "$work/pics/${photo%.*}-mosaic.bmp"
  [ -s "$work/pics/${photo%.*}-mosaic.bmp" ] || sed 's/^/  run: /' "$work/run-$photo.log"
done

mkdir -p "$work/cache/velmira/src/benchmark"
printf 'add_library(benchmark INTERFACE)\nadd_library(benchmark::benchmark ALIAS benchmark)\n' \
  > "$work/cache/velmira/src/benchmark/CMakeLists.txt"
# The format libraries setup built, seen through the stand-in cache folder.
ln -s "${XDG_CACHE_HOME:-$HOME/.cache}/velmira/winlibs" "$work/cache/velmira/winlibs"
(cd "$root" && XDG_CACHE_HOME="$work/cache" cmake --preset win64 -B "$work/build" > "$work/cmake.log" 2>&1)
check "the Windows build takes the benchmark sources from \$XDG_CACHE_HOME" \
  grep -qx "VELMIRA_BENCHMARK_SOURCE:PATH=$work/cache/velmira/src/benchmark" "$work/build/CMakeCache.txt"
check "... and builds the benchmarks with them" grep -q 'velmira_bench' "$work/build/build.ninja"
check "... and the format libraries from there" \
  grep -q "^-- Format libraries: $work/cache/velmira/winlibs/x86_64-w64-mingw32/[0-9a-f]*\$" "$work/cmake.log"
mkdir -p "$work/empty-cache"
nolibs_rc=0
(cd "$root" && XDG_CACHE_HOME="$work/empty-cache" cmake --preset win64 -B "$work/build-nolibs" \
  > "$work/cmake-nolibs.log" 2>&1) || nolibs_rc=$?
check "a Windows build without the format libraries stops" test "$nolibs_rc" != 0
check "... and says to run scripts/setup" grep -q 'format libraries for x86_64-w64-mingw32 are not built.*Run scripts/setup' \
  <(tr -s ' \n' ' ' < "$work/cmake-nolibs.log")

check "setup leaves dpkg-source for apt-get source" sh -c "command -v dpkg-source >/dev/null"

# apt's own reading of its configuration: every archive, suite and component it has binary
# indexes of (but the project's backports entry, for qemu-user alone) has a source index too.
apt-get indextargets --format '$(CREATED_BY) $(SITE) $(RELEASE) $(COMPONENT) $(SOURCESENTRY)' \
  > "$work/indextargets.txt" 2>&1
awk '$1 == "Packages" && $5 !~ /velmira-backports/ { print $2, $3, $4 }' "$work/indextargets.txt" | sort -u > "$work/binary-archives"
awk '$1 == "Sources" { print $2, $3, $4 }' "$work/indextargets.txt" | sort -u > "$work/source-archives"
check "setup gave every binary archive a source entry ($(wc -l < "$work/binary-archives") archives and suites)" \
  sh -c '[ -s "$1" ] && [ -z "$(comm -23 "$1" "$2")" ]' sh "$work/binary-archives" "$work/source-archives"
comm -23 "$work/binary-archives" "$work/source-archives" | sed 's/^/  no source entry: /'
# The entries setup writes, from a configuration of several files: the release and the security
# archive in files of their own, a stanza that has its sources already, a disabled one, the
# project's own backports entry, and one-line entries.
apt=$work/apt
mkdir -p "$apt/sources.list.d"
printf 'Types: deb\nURIs: http://archive.invalid/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /k.gpg\n' \
  > "$apt/sources.list.d/debian.sources"
printf '# the security archive\nTypes: deb\nURIs: http://archive.invalid/debian-security\nSuites: bookworm-security\nComponents: main\n\nTypes: deb deb-src\nURIs: http://both.invalid/debian\nSuites: bookworm\nComponents: main\n\nTypes: deb\nEnabled: no\nURIs: http://off.invalid/debian\nSuites: bookworm\nComponents: main\n' \
  > "$apt/sources.list.d/security.sources"
printf 'Types: deb\nURIs: http://archive.invalid/debian\nSuites: bookworm-backports\nComponents: main\n' \
  > "$apt/sources.list.d/velmira-backports.sources"
printf 'deb [signed-by=/k.gpg] http://one.invalid/debian bookworm main\ndeb http://two.invalid/debian bookworm main\ndeb-src http://two.invalid/debian bookworm main\n' \
  > "$apt/sources.list"
"$root/scripts/apt-source-entries" deb822 "$apt" > "$work/entries.sources"
"$root/scripts/apt-source-entries" one-line "$apt" > "$work/entries.list"
check "source entries for the release and the security archive from files of their own, none for the rest" \
  diff <(printf 'Types: deb-src\nURIs: http://archive.invalid/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /k.gpg\n\nTypes: deb-src\nURIs: http://archive.invalid/debian-security\nSuites: bookworm-security\nComponents: main\n') \
  "$work/entries.sources"
check "... and for the one-line entries without one" \
  diff <(echo 'deb-src [signed-by=/k.gpg] http://one.invalid/debian bookworm main') "$work/entries.list"

# The pins of the Windows builds' format libraries against the native build's versions.
"$root/scripts/winlibs" --check-pins > "$work/pins.log" 2>&1
pins_rc=$?
sed 's/^\[winlibs\] /  pins: /' "$work/pins.log"
check "the format libraries are pinned at the native build's versions (or those cannot be fetched here)" test $pins_rc = 0
lock=$root/scripts/winlibs.lock
# A library pinned at the installed version, to move its pin below and above it.
same=$(sed -n 's/^\[winlibs\] \([^ ]*\) \([^ ]*\): pinned, the native build.s$/\1 \2/p' "$work/pins.log" | head -n 1)
check "... at least one library is pinned at the installed version" test -n "$same"
if [ -n "$same" ]; then
  set -- $same
  for pinned in "0~rig" "99:0"; do
    awk -v lib="$1" -v v="$pinned" '$1 == lib { $2 = v } { print }' "$lock" > "$work/moved.lock"
    VELMIRA_WINLIBS_LOCK=$work/moved.lock "$root/scripts/winlibs" --check-pins > "$work/moved.log" 2>&1
    moved_rc=$?
    check "a pin $1 $pinned against the installed $2 fails the check, saying so" \
      sh -c '[ "$1" != 0 ] && grep -q "FAILED: $2: pinned $3, but the native build has .*$4" "$5"' \
      sh "$moved_rc" "$1" "$pinned" "$2" "$work/moved.log"
  done
  grep -q "FAILED: $1: pinned 99:0.*apt-get install --only-upgrade" "$work/moved.log" \
    || sed 's/^/  moved pin: /' "$work/moved.log"
fi
# winlibs refuses what does not match its pins before building anything: zlib, fetched first,
# pinned at a version no archive has, and with one of its files' checksums changed.
zlib_version=$(awk '$1 == "zlib" { print $2; exit }' "$lock")
awk '$1 == "zlib" { $2 = $2 "+rig" } { print }' "$lock" > "$work/missing.lock"
awk '$1 == "zlib" && !done && $5 ~ /debian/ { $3 = (substr($3, 1, 1) == "0" ? "1" : "0") substr($3, 2); done = 1 } { print }' \
  "$lock" > "$work/changed.lock"
check "... a changed checksum is another cache folder" \
  test "$(VELMIRA_WINLIBS_LOCK=$work/changed.lock "$root/scripts/winlibs" --prefix x86_64-w64-mingw32)" != \
       "$(VELMIRA_WINLIBS_LOCK=$lock "$root/scripts/winlibs" --prefix x86_64-w64-mingw32)"
for case in "missing:zlib $zlib_version+rig (pinned in missing.lock) cannot be fetched" \
            "changed:zlib $zlib_version (pinned in changed.lock): zlib_[^ ]*debian[^ ]* has the SHA-256 [0-9a-f]*, not the pinned"; do
  name=${case%%:*}
  mkdir -p "$work/cache-$name" "$work/tmp-$name"
  rc=0
  TMPDIR=$work/tmp-$name XDG_CACHE_HOME=$work/cache-$name VELMIRA_WINLIBS_LOCK=$work/$name.lock \
    "$root/scripts/winlibs" > "$work/winlibs-$name.log" 2>&1 || rc=$?
  check "scripts/winlibs with the $name zlib pin fails, naming the library and the version" \
    sh -c '[ "$1" != 0 ] && grep -q "FAILED: $2" "$3"' sh "$rc" "${case#*:}" "$work/winlibs-$name.log"
  check "... and builds nothing" test -z "$(find "$work/cache-$name" -name stamp -o -name '*.a')"
  [ $rc != 0 ] || sed 's/^/  winlibs: /' "$work/winlibs-$name.log"
done

cmake_program=$(command -v cmake)
version_of() {  # source folder [cmake -D arguments...]; prints what the build would write
  local sources=$1
  shift
  rm -f "$work/Version.h"
  PATH=${version_path:-$PATH} "$cmake_program" -DSOURCE_DIR="$sources" -DOUTPUT="$work/Version.h" "$@" -P "$root/cmake/write-version.cmake" \
    && sed -n 's/^#define VELMIRA_VERSION "\(.*\)"$/\1/p' "$work/Version.h"
}
repo=$work/repo
commit() { git -C "$repo" -c user.name=rig -c user.email=rig@localhost commit -q --allow-empty -m "$1"; }
mkdir -p "$repo/unpacked"
git -C "$repo" init -q
commit one
hash=$(git -C "$repo" rev-parse --short=7 HEAD)
check "a commit without a tag is 0.0.0-dev+$hash" test "$(version_of "$repo")" = "0.0.0-dev+$hash"
git -C "$repo" tag v1.2
git -C "$repo" tag nightly
check "... also with tags that name no release (v1.2, nightly)" test "$(version_of "$repo")" = "0.0.0-dev+$hash"
git -C "$repo" tag -a -m release v1.2.3
check "a tag v1.2.3 on the commit gives 1.2.3" test "$(version_of "$repo")" = "1.2.3"
check "... and a pre-release flag of 0" grep -qx '#define VELMIRA_VERSION_FLAGS 0' "$work/Version.h"
commit two
check "the commit after the tag is 0.0.0-dev+hash again" \
  test "$(version_of "$repo")" = "0.0.0-dev+$(git -C "$repo" rev-parse --short=7 HEAD)"
check "sources unpacked inside another checkout are 0.0.0-dev" test "$(version_of "$repo/unpacked")" = "0.0.0-dev"
check "sources where git is missing are 0.0.0-dev" test "$(version_path=/nonexistent version_of "$repo")" = "0.0.0-dev"
check "the version given is taken" test "$(version_of "$repo/unpacked" -DVELMIRA_VERSION=2.0.1)" = "2.0.1"
check "a version given that is none is refused" sh -c '! "$0" -DSOURCE_DIR="$1" -DOUTPUT="$2/bad.h" -DVELMIRA_VERSION=2.0 \
  -P "$3/cmake/write-version.cmake" >/dev/null 2>&1' "$cmake_program" "$repo" "$work" "$root"

[ $failures = 0 ]
