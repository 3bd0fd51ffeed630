#!/usr/bin/env bash
# Writes the seed corpus of the photo readers' fuzz target: small files of every format and
# layout the readers take, made by ImageMagick from one 9 x 7 picture (with and without alpha).
set -euo pipefail
out=${1:-$(dirname "$0")/corpus/photo_sources}
mkdir -p "$out"
im=$(command -v /usr/bin/convert || command -v convert)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$im" -size 9x7 gradient:red-blue -attenuate 0.6 +noise Uniform "$work/p.png"
"$im" "$work/p.png" \( -size 9x7 gradient:white-black \) -alpha off -compose CopyOpacity -composite "$work/a.png"
make() { "$im" "$work/$1" "${@:3}" "$out/$2"; }
make p.png 444.jpg -sampling-factor 1x1
make p.png 420.jpg -sampling-factor 2x2
make p.png progressive.jpg -interlace JPEG
make p.png grey.jpg -colorspace Gray
make p.png cmyk.jpg -colorspace CMYK
make p.png rgb.png
make a.png rgba.png
make p.png rgb16.png -depth 16
"$im" "$work/p.png" -colors 16 "PNG8:$out/palette.png"
make p.png grey1.png -colorspace Gray -threshold 50% -depth 1 -define png:color-type=0 -define png:bit-depth=1
make a.png interlaced.png -interlace PNG
make p.png lossless.webp -define webp:lossless=true
make a.png alpha.webp -define webp:lossless=true
make p.png lossy.webp -quality 50
make p.png palette.gif -colors 16
make p.png interlaced.gif -interlace GIF -colors 8
make p.png rgb.tif -compress None
make p.png lzw.tif -compress LZW
make a.png rgba.tif
make p.png cmyk.tif -colorspace CMYK
make p.png orient6.tif -orient RightTop
ls "$out"
