#!/usr/bin/env bash
# A Windows console tool reads photos as the Linux tool does: for every layout and orientation of
# the photo tests, its mosaic (the window's size and a custom one), its whole picture (--convert)
# and its PNG and JPEG outputs are the Linux tool's, byte for byte (TIFFs in strips larger than a
# band too); a damaged or cut photo (a Deflate TIFF's damaged strip, small or larger than a band,
# and a TIFF cut inside a large strip too) is refused with the Linux tool's message.
#
#   tests/e2e/photos.sh WINDOWS_BUILD_DIR NATIVE_CLI
set -uo pipefail
build=$(realpath "$1")
native=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
cli=$build/src/cli/velmira-cli.exe
work=$(mktemp -d /tmp/velmira-photos.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "photos: FAILED: $*"; failures=$((failures + 1)); }
[ -f "$cli" ] || { echo "photos: FAILED: build $cli first"; exit 1; }
[ -x "$native" ] || { echo "photos: FAILED: build the native tool $native first"; exit 1; }

# The files are named relative to the work folder, so that both tools print the same names.
cd "$work" || exit 1
convert -size 131x97 -seed 5 plasma:fractal -depth 8 picture.ppm || exit 1
convert -size 131x97 -seed 6 plasma:fractal -alpha set -channel A -fx 'i/w' +channel -depth 8 clear.pam || exit 1
jpeg() { convert picture.ppm "$@"; }
jpeg -quality 90 -sampling-factor 1x1 s444.jpg
jpeg -quality 90 -sampling-factor 2x1 s422.jpg
jpeg -quality 90 -sampling-factor 1x2 s440.jpg
jpeg -quality 90 -sampling-factor 2x2 s420.jpg
jpeg -quality 90 -sampling-factor 4x1 s411.jpg
cjpeg -quality 90 -sample 4x2,1x1,1x1 -outfile s4x2.jpg picture.ppm
jpeg -interlace JPEG progressive.jpg
jpeg -colorspace Gray grey.jpg
jpeg -colorspace CMYK cmyk.jpg
# Each orientation of the Exif tag, in a block put in after the JPEG's start marker.
python3 - <<'EOF' || exit 1
jpeg = open("s420.jpg", "rb").read()
for orientation in range(2, 9):
    tiff = b"MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00" + bytes([orientation]) + b"\x00\x00\x00\x00\x00\x00"
    body = b"Exif\x00\x00" + tiff
    segment = b"\xff\xe1" + (len(body) + 2).to_bytes(2, "big") + body
    open("o%d.jpg" % orientation, "wb").write(jpeg[:2] + segment + jpeg[2:])
EOF
convert picture.ppm PNG24:rgb.png
convert picture.ppm -depth 16 PNG48:rgb16.png
convert clear.pam PNG32:rgba.png
convert clear.pam -depth 16 PNG64:rgba16.png
convert picture.ppm -colors 200 PNG8:palette.png
convert picture.ppm -colorspace Gray -define png:color-type=0 grey.png
convert clear.pam -interlace PNG PNG32:interlaced.png
convert picture.ppm -quality 80 lossy.webp
convert clear.pam -define webp:lossless=true alpha.webp
convert picture.ppm -colors 128 palette.gif
convert picture.ppm -interlace GIF -colors 64 interlaced.gif
convert picture.ppm -compress LZW lzw.tif
convert clear.pam -alpha on rgba.tif
convert picture.ppm -depth 16 rgb16.tif
convert picture.ppm -colorspace CMYK cmyk.tif
convert picture.ppm -compress JPEG jpeg.tif
convert picture.ppm -compress Zip deflate.tif
for o in TopRight LeftBottom; do convert picture.ppm -orient "$o" -compress None "o-$o.tif"; done
# Strips larger than a band of 1 MiB of pixels, which the reader decodes itself a band of rows at
# a time: one strip in each coding, two uncompressed ones (one libtiff would split), 16 bits.
convert -size 1100x700 -seed 7 plasma:fractal -depth 8 wide.ppm || exit 1
for c in LZW Zip RLE; do convert wide.ppm -compress $c -define tiff:rows-per-strip=700 "one-$c.tif"; done
convert wide.ppm -compress None -define tiff:rows-per-strip=350 two-None.tif
convert wide.ppm -compress Zip -depth 16 -define tiff:endian=msb -define tiff:rows-per-strip=700 one-Zip16.tif
photos=$(ls *.jpg *.png *.webp *.gif *.tif)

wine_run() { "$root/scripts/wine-run" "$cli" "$@"; }
compared=0
for photo in $photos; do
  for run in "mosaic.bmp" "custom.bmp:--tile-width 7 --tiles-per-row 13" "whole.bmp:--convert" "mosaic.png" "mosaic.jpg"; do
    out=${run%%:*}
    options=""
    [ "$out" != "$run" ] && options=${run#*:}
    # shellcheck disable=SC2086
    "$native" $options "$photo" "linux-$photo-$out" 2> linux.err || { fail "the Linux tool refused $photo: $(cat linux.err)"; continue; }
    # shellcheck disable=SC2086
    wine_run $options "$photo" "windows-$photo-$out" 2> windows.err || { fail "$photo ($out): $(cat windows.err)"; continue; }
    cmp -s "linux-$photo-$out" "windows-$photo-$out" || fail "$photo: $out differs from the Linux tool's"
    compared=$((compared + 1))
    rm -f "linux-$photo-$out" "windows-$photo-$out"
  done
done

# Damaged and cut photos: refused by both with one message, the output left alone.
for pair in s420.jpg:cut.jpg rgb.png:cut.png lossy.webp:cut.webp; do
  head -c $(($(stat -c %s "${pair%%:*}") / 2)) "${pair%%:*}" > "${pair#*:}"
done
python3 - <<'EOF' || exit 1
data = bytearray(open("s444.jpg", "rb").read())
at = len(data) // 2
data[at:at + 16] = b"\xff\x00" * 8  # sixteen one bits: a code no Huffman table has
open("huffman.jpg", "wb").write(bytes(data))
EOF
# Deflate TIFFs of three strips, the second one's stream damaged: its checksum (libdeflate, which
# both libtiffs decode a whole strip with, checks it), and the checksum of a stream that holds more
# than the strip's rows (which libtiff stops decoding before it reaches; the reader's own check).
python3 - <<'EOF' || exit 1
import struct, zlib
width, height, rows = 40, 36, 16
pixels = bytes((x * 6 + y * 3 * c) & 0xFF for y in range(height) for x in range(width) for c in (1, 2, 3))
def tiff(name, strip1):
    strips = [pixels[i * rows * width * 3:(i + 1) * rows * width * 3] for i in range(3)]
    blocks = [zlib.compress(s) for s in strips]
    blocks[1] = strip1(strips[1])
    entries = [(256, 4, [width]), (257, 4, [height]), (258, 3, [8, 8, 8]), (259, 3, [8]), (262, 3, [2]),
               (273, 4, None), (277, 3, [3]), (278, 4, [rows]), (279, 4, [len(b) for b in blocks])]
    # The directory, the values that do not fit in their entries (bits per sample, the strips'
    # offsets and sizes), the strips.
    values_at = 8 + 2 + 12 * len(entries) + 4
    data_at = values_at + 6 + 12 + 12
    offsets = [data_at + sum(len(b) for b in blocks[:i]) for i in range(3)]
    head, values = b"", b""
    for tag, kind, vs in entries:
        vs = offsets if vs is None else vs
        packed = b"".join(struct.pack("<H" if kind == 3 else "<I", v) for v in vs)
        if len(packed) <= 4:
            head += struct.pack("<HHI", tag, kind, len(vs)) + packed.ljust(4, b"\0")
        else:
            head += struct.pack("<HHII", tag, kind, len(vs), values_at + len(values))
            values += packed
    assert values_at + len(values) == data_at
    open(name, "wb").write(b"II*\0" + struct.pack("<IH", 8, len(entries)) + head + struct.pack("<I", 0) + values
                           + b"".join(blocks))
def flipped(z):
    return z[:-1] + bytes([z[-1] ^ 1])
tiff("checksum.tif", lambda s: flipped(zlib.compress(s)))
tiff("overlong.tif", lambda s: flipped(zlib.compress(s + bytes(range(256)) * 8)))
# The Deflate strip of one-Zip.tif with the last byte of its checksum changed, and one-LZW.tif cut
# inside its strip: the reader's own decoding.
def strip_of(data):
    order = "<" if data[:2] == b"II" else ">"
    at = struct.unpack(order + "I", data[4:8])[0]
    entries = {}
    for i in range(struct.unpack(order + "H", data[at:at + 2])[0]):
        tag, kind, count, value = struct.unpack(order + "HHII", data[at + 2 + 12 * i:at + 14 + 12 * i])
        if kind == 3 and count == 1:
            value = struct.unpack(order + "H", data[at + 10 + 12 * i:at + 12 + 12 * i])[0]
        entries[tag] = (count, value)
    assert entries[273][0] == 1 and entries[279][0] == 1
    return entries[273][1], entries[279][1]
data = bytearray(open("one-Zip.tif", "rb").read())
offset, size = strip_of(data)
data[offset + size - 1] ^= 1
open("one-checksum.tif", "wb").write(bytes(data))
data = open("one-LZW.tif", "rb").read()
offset, size = strip_of(data)
open("one-cut.tif", "wb").write(data[:offset + size // 2])
EOF
for photo in cut.jpg cut.png cut.webp huffman.jpg checksum.tif overlong.tif one-checksum.tif one-cut.tif; do
  printf old > out.bmp
  "$native" "$photo" out.bmp 2> linux.err && fail "the Linux tool took the damaged $photo"
  wine_run "$photo" out.bmp 2> windows.err && fail "the Windows tool took the damaged $photo"
  [ "$(cat out.bmp)" = old ] || fail "$photo: the output was not left as it was"
  tr -d '\r' < windows.err > windows.txt
  cmp -s linux.err windows.txt || fail "$photo: the Windows tool says '$(cat windows.txt)', the Linux tool '$(cat linux.err)'"
  grep -c "$photo" linux.err | grep -qx 1 || fail "$photo: the message does not name the file once: $(cat linux.err)"
  compared=$((compared + 1))
done

echo "photos: $compared comparisons of $(echo "$photos" | wc -w) photos and 8 damaged ones, $failures failed"
exit $((failures > 0))
