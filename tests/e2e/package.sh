#!/usr/bin/env bash
# The release zips as a user gets them (scripts/package writes them):
#  - each holds exactly its one folder with the programs, the bundled filter, README.txt,
#    LICENSE.txt and THIRD-PARTY-NOTICES.txt (each format library's licence, with the version
#    pinned in scripts/winlibs.lock); SHA256SUMS matches; the texts are what Notepad shows right
#    (CRLF, UTF-8 with a byte-order mark); every program imports only system libraries, carries no
#    time stamp and no path of the build, and names the version;
#  - the 64-bit zip unpacked into a folder whose path has a space and letters beyond ASCII: from
#    there the window opens a PNG through the open dialog and the bundled import filter, makes the
#    mosaic and saves it, equal to the console tool's; the console tool prints the version and
#    makes the mosaic of a JPEG;
#  - the 32-bit zip's console tool does the same under the 32-bit Wine (its window's dialogs do
#    not come up there; the smoke run covers its start).
#
#   tests/e2e/package.sh DIST_DIR ARTEFACT_DIR [--no-win32]
set -uo pipefail
dist=$(realpath "$1")
artefacts=$(realpath -m "$2")
win32=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$artefacts"
work=$(mktemp -d /tmp/velmira-package.XXXXXX)
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package: FAILED: $*"; import -window root "$artefacts/failure.png" 2>/dev/null; exit 1; }
step() { echo "package: $*"; }
. "$root/tests/e2e/display.sh"
. "$root/tests/e2e/window.sh"

# (grep -q would end a pipe early, which pipefail counts as a failure of the program before it.)
# The libraries every Windows system has; anything else (a compiler's runtime, say) would have to
# travel in the zip.
system_dlls='^(advapi32|comctl32|comdlg32|gdi32|kernel32|msvcrt|ole32|oleaut32|shell32|user32|windowscodecs)\.dll$'

zips=("$dist"/velmira-*-win64.zip)
[ -f "${zips[0]}" ] && [ ${#zips[@]} = 1 ] || fail "not one 64-bit zip in $dist"
version=$(basename "${zips[0]}")
version=${version#velmira-}
version=${version%-win64.zip}
step "version $version"

check_zip() {  # arch
  local arch=$1 name=velmira-$version-$1 zip dir file filter=SusiePlugin/vlmwic.sph
  [ "$arch" = win32 ] && filter=SusiePlugin/vlmwic.spi
  zip=$dist/velmira-$version-$arch.zip
  [ -f "$zip" ] || fail "no $zip"
  step "$(basename "$zip"): $(stat -c %s "$zip") bytes"
  unzip -tq "$zip" >/dev/null || fail "$zip is damaged"
  local expected=("$name/" "$name/LICENSE.txt" "$name/README.txt" "$name/SusiePlugin/" "$name/$filter"
                  "$name/THIRD-PARTY-NOTICES.txt" "$name/velmira-cli.exe")
  [ "$arch" = win64 ] && expected+=("$name/velmira-spi32.exe" "$name/velmira-spi64.exe")
  expected+=("$name/velmira.exe")
  diff <(unzip -Z1 "$zip" | LC_ALL=C sort) <(printf '%s\n' "${expected[@]}") \
    || fail "$zip holds other files than these (< in the zip, > expected)"
  dir=$work/$arch
  mkdir -p "$dir"
  unzip -q "$zip" -d "$dir" || fail "cannot unpack $zip"
  dir=$dir/$name

  [ "$(head -c 3 "$dir/README.txt" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt has no byte-order mark"
  iconv -f UTF-8 -t UTF-8 "$dir/README.txt" >/dev/null || fail "README.txt is not UTF-8"
  [ "$(grep -c $'\r$' "$dir/README.txt")" = "$(wc -l < "$dir/README.txt")" ] \
    && [ "$(tail -c 2 "$dir/README.txt" | od -An -tx1 | tr -d ' ')" = 0d0a ] \
    || fail "README.txt has a line that does not end in CRLF"
  [ "$(head -n 1 "$dir/README.txt")" = $'\xEF\xBB\xBF'"velmira $version"$'\r' ] || fail "README.txt does not begin with the version"
  ! grep -q '@[A-Z]*@' "$dir/README.txt" || fail "README.txt has a placeholder left"
  grep -q $'^Copyright (c) 2026 the velmira developers\r$' "$dir/LICENSE.txt" && grep -q '^MIT License' "$dir/LICENSE.txt" \
    || fail "LICENSE.txt is not the MIT license of the velmira developers"
  # The format libraries linked in, each with its licence text.
  local notices=$dir/THIRD-PARTY-NOTICES.txt lib
  local pair source pinned
  # Each library's part names the version of its source package pinned in scripts/winlibs.lock.
  for pair in libjpeg-turbo:libjpeg-turbo libpng:libpng1.6 zlib:zlib libdeflate:libdeflate libwebp:libwebp \
              giflib:giflib libtiff:tiff; do
    lib=${pair%%:*} source=${pair#*:}
    pinned=$(awk -v p="$source" '$1 == p { print $2; exit }' "$root/scripts/winlibs.lock")
    [ -n "$pinned" ] || fail "scripts/winlibs.lock pins no $source"
    grep -qxF "$lib, from the source package $source $pinned"$'\r' "$notices" \
      || fail "THIRD-PARTY-NOTICES.txt has no part for $lib naming the pinned $source $pinned"
  done
  grep -q 'Independent JPEG Group' "$notices" && grep -q 'PNG Reference Library License' "$notices" \
    && grep -q 'Jean-loup Gailly' "$notices" && grep -q '1988-1997 Sam Leffler' "$notices" \
    && grep -q 'Copyright 2016 Eric Biggers' "$notices" \
    || fail "THIRD-PARTY-NOTICES.txt lacks a library's licence text"
  [ "$(grep -c $'\r$' "$notices")" = "$(wc -l < "$notices")" ] || fail "THIRD-PARTY-NOTICES.txt has a line that does not end in CRLF"

  local objdump format files="velmira.exe velmira-cli.exe $filter"
  [ "$arch" = win64 ] && files="$files velmira-spi64.exe velmira-spi32.exe"
  for file in $files; do
    objdump=x86_64-w64-mingw32-objdump format=pei-x86-64
    # The 32-bit build, and the 64-bit programs' helper for 32-bit plug-ins, are 32-bit programs.
    if [ "$arch" = win32 ] || [ "$file" = velmira-spi32.exe ]; then objdump=i686-w64-mingw32-objdump format=pei-i386; fi
    $objdump -f "$dir/$file" | grep "file format $format" >/dev/null || fail "$file is not $format"
    local dlls other
    dlls=$($objdump -p "$dir/$file" | sed -n 's/^\s*DLL Name: //p')
    other=$(grep -viE "$system_dlls" <<<"$dlls")
    [ -z "$other" ] || fail "$arch/$file imports libraries that are not part of Windows: $other"
    TZ=UTC $objdump -p "$dir/$file" | grep '^Time/Date\s*Thu Jan  1 00:00:00 1970$' >/dev/null || fail "$arch/$file has a time stamp"
    # Neither the sources' folder nor the build's may show in the file.
    if strings -a "$dir/$file" | grep -F -e "$root" -e "-release/"; then
      fail "$arch/$file holds a path of the build"
    fi
    strings -a -el "$dir/$file" | grep -x "$version" >/dev/null || fail "$arch/$file does not carry the version $version"
  done
  step "$arch: the listing, the texts, the import tables, no time stamps, no build paths: ok"
}
check_zip win64
check_zip win32
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the zips"
[ "$(wc -l < "$dist/SHA256SUMS")" = 2 ] || fail "SHA256SUMS does not list exactly the two zips"

# Where a user may well unpack it: a space and letters beyond ASCII in the path.
place="$work/Zoë Bilder 画像"
step "unpacking the 64-bit zip into $place"
mkdir -p "$place"
unzip -q "$dist/velmira-$version-win64.zip" -d "$place" || fail "cannot unpack into $place"
win64=$place/velmira-$version-win64

# The pictures: a PNG, which only the bundled import filter reads, and a JPEG 97 × 61, whose
# mosaic is 1152 × 450 (tiles 24 × trunc(24 ÷ 97 × 61) = 15, trunc(48 ÷ 97 × 61) = 30 rows).
convert -size 320x240 gradient:yellow-navy -fill red -draw "circle 160,120 160,60" "$work/picture.png" \
  || fail "cannot make the PNG"
convert -size 97x61 gradient:orange-teal -fill purple -draw "rectangle 10,10 40,30" -quality 95 "$work/photo.jpg" \
  || fail "cannot make the JPEG"

use_display 1280x1024x24 || fail "no display: Xvfb did not start"
step "the 64-bit window starts from there, opens the PNG through the open dialog, makes and saves the mosaic"
start_window "$win64/velmira.exe" "$artefacts/velmira.log"
open_file "$work/picture.png" "the PNG"
make_and_save saved-png "opening the PNG"
import -window root "$artefacts/package-window.png"
close_window
"$root/scripts/wine-run" "$win64/velmira-cli.exe" "$(winpath "$work/picture.png")" "$(winpath "$work/cli-png.bmp")" \
  || fail "the 64-bit console tool cannot make the PNG's mosaic"
cmp "$work/saved-png.bmp" "$work/cli-png.bmp" || fail "the window's mosaic of the PNG differs from the console tool's"

# --version and the mosaic of the JPEG, by the console tool of the folder given, side by side.
check_cli() {  # arch folder
  local out version_run code=0
  "$root/scripts/wine-run" "$2/velmira-cli.exe" --version > "$work/version-$1.txt" 2>&1 &
  version_run=$!
  "$root/scripts/wine-run" "$2/velmira-cli.exe" "$(winpath "$work/photo.jpg")" "$(winpath "$work/photo-$1.bmp")" \
    || code=$?
  wait $version_run || fail "$1: velmira-cli --version failed: $(cat "$work/version-$1.txt")"
  out=$(tr -d '\r' < "$work/version-$1.txt")
  [ "$out" = "velmira-cli $version" ] || fail "$1: velmira-cli --version says '$out'"
  step "$1: velmira-cli --version: $out"
  [ $code = 0 ] || fail "$1: the console tool cannot make the JPEG's mosaic (exit code $code)"
  [ "$(identify -format %wx%h "$work/photo-$1.bmp")" = 1152x450 ] || fail "$1: the JPEG's mosaic is not 1152 x 450"
  step "$1: the console tool made the JPEG's mosaic, 1152 x 450"
}
check_cli win64 "$win64"

if [ "$win32" != --no-win32 ]; then
  step "the 32-bit console tool, unpacked beside it, under the 32-bit Wine"
  unzip -q "$dist/velmira-$version-win32.zip" -d "$place" || fail "cannot unpack the 32-bit zip into $place"
  check_cli win32 "$place/velmira-$version-win32"
fi
echo "package: passed"
