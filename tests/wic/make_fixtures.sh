#!/bin/sh
# Writes the small pictures of the import filter's tests into the folder $1, with ImageMagick:
# one asymmetric 5 x 3 picture in every format, the references the tests compare with (24-bit
# bitmap files that ImageMagick wrote), the orientation cases and transparent pictures, each
# layout of the photo formats, and one large JPEG.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
im() { convert "$@"; }
# No time stamps in the files: the same run after run.
png="-define png:exclude-chunks=date,time"

# 5 x 3, every pixel a different colour, nothing symmetric.
{
  printf 'P3\n5 3\n255\n'
  for y in 0 1 2; do
    for x in 0 1 2 3 4; do
      printf '%d %d %d\n' $((x * 50 + 10)) $((y * 100 + 20)) $(((x * 37 + y * 91 + 5) % 256))
    done
  done
} > src.ppm
im src.ppm -type truecolor BMP3:ref.bmp
im src.ppm $png pic.png
im src.ppm pic.gif
im src.ppm -compress lzw pic.tif
im src.ppm -type truecolor BMP3:pic.bmp
# Two frames or pages, of which the first is the picture: an animated GIF and a TIFF of two pages.
im src.ppm \( src.ppm -negate \) -loop 0 -delay 10 anim.gif
im src.ppm \( src.ppm -negate \) -compress lzw pages.tif
# An uncompressed DDS, for a decoder beyond the common ones where one is installed.
im src.ppm -define dds:compression=none -define dds:mipmaps=0 pic.dds
# An icon whose largest image (5 x 3) sits between two smaller ones.
im src.ppm -scale 2x2! $png ico2.png
im src.ppm -scale 3x3! $png ico3.png
im ico2.png src.ppm ico3.png pic.ico
rm ico2.png ico3.png

# A JPEG of solid 8 x 8 blocks, 40 x 24, and how ImageMagick decodes it.
im src.ppm -scale 800% -quality 95 -sampling-factor 1x1 pic.jpg
im pic.jpg -type truecolor BMP3:ref-jpg.bmp

# Orientation 1 to 8: TIFF files carrying the tag, and the upright pictures; for the JPEG
# (whose tag the tests write themselves) the upright versions of its decoded pixels.
n=1
for name in TopLeft TopRight BottomRight BottomLeft LeftTop RightTop RightBottom LeftBottom; do
  im src.ppm -orient $name -compress none orient$n.tif
  im orient$n.tif -auto-orient -type truecolor BMP3:ref-orient$n.bmp
  im ref-jpg.bmp -orient $name -auto-orient -type truecolor BMP3:ref-jpg-orient$n.bmp
  n=$((n + 1))
done

# Transparency: red fully transparent, blue half, green opaque.
im -size 1x1 xc:'rgba(255,0,0,0)' xc:'rgba(0,0,255,0.5)' xc:'rgba(0,255,0,1)' +append $png PNG32:alpha.png
# A GIF with a transparent index: red, then nothing.
im -size 1x1 xc:red xc:none +append alpha.gif

# Pixel formats: the 5 x 3 picture (and a copy with an alpha gradient, from fully transparent to
# opaque) stored in each layout the common formats have, and how ImageMagick reads each file,
# laid onto white.
im src.ppm -alpha set -channel A -fx '(i + j * 5) / 14' +channel $png srca.png
grey="-colorspace Gray"
pngas() { im "$1" $png -define png:color-type=$2 -define png:bit-depth=$3 ${4:-} "fmt-$5.png"; }
pngas src.ppm 0 1 "-monochrome" grey1
pngas src.ppm 0 2 "$grey -depth 2" grey2
pngas src.ppm 0 4 "$grey -depth 4" grey4
pngas src.ppm 0 8 "$grey" grey8
pngas src.ppm 0 16 "$grey -depth 16" grey16
pngas srca.png 4 8 "$grey" greyalpha8
pngas srca.png 4 16 "$grey -depth 16" greyalpha16
pngas src.ppm 2 16 "-depth 16" rgb48
pngas srca.png 6 16 "-depth 16" rgba64
pngas src.ppm 3 4 "" palette4
pngas src.ppm 3 8 "" palette8
im srca.png -channel A -threshold 50% +channel $png PNG8:fmt-palettealpha.png
im src.ppm -scale 800% $grey -quality 95 -sampling-factor 1x1 fmt-grey.jpg
im src.ppm -scale 800% -colorspace CMYK -quality 95 -sampling-factor 1x1 fmt-cmyk.jpg
im src.ppm -monochrome -depth 1 -compress lzw fmt-grey1.tif
im src.ppm -monochrome -depth 1 -compress group4 fmt-grey1-fax.tif
im src.ppm $grey -depth 4 -compress lzw fmt-grey4.tif
im src.ppm $grey -compress lzw fmt-grey8.tif
im src.ppm $grey -depth 16 -compress lzw fmt-grey16.tif
im srca.png $grey -compress lzw fmt-greyalpha8.tif
im src.ppm -depth 16 -compress lzw fmt-rgb48.tif
im srca.png -compress lzw fmt-rgba32.tif
im srca.png -define tiff:alpha=associated -compress lzw fmt-rgba32-premultiplied.tif
im srca.png -depth 16 -compress lzw fmt-rgba64.tif
im src.ppm -type Palette -compress lzw fmt-palette.tif
im src.ppm -colorspace CMYK -compress lzw fmt-cmyk.tif
im src.ppm -colorspace CMYK -depth 16 -compress lzw fmt-cmyk64.tif
im srca.png -define tiff:alpha=associated -depth 16 -compress lzw fmt-rgba64-premultiplied.tif
# A 32-bit bitmap with the version 5 header and an alpha channel.
im srca.png BMP:alpha.bmp
for f in fmt-*.*; do
  im "$f" -background white -alpha remove -alpha off -type truecolor "BMP3:ref-${f%.*}-${f##*.}.bmp"
done
# Floating-point samples are linear light, as the imaging component defines its float layouts:
# ImageMagick reads them as stored, so its reading is taken as linear and turned to sRGB before
# it is laid onto white.
float="-define quantum:format=floating-point -depth 32 -compress lzw"
im src.ppm $grey $float floatfmt-grey.tif
im src.ppm $float floatfmt-rgb.tif
im srca.png $float floatfmt-rgba.tif
im srca.png -define tiff:alpha=associated $float floatfmt-rgba-premultiplied.tif
for f in floatfmt-*.tif; do
  im "$f" -set colorspace RGB -colorspace sRGB -background white -alpha remove -alpha off -type truecolor \
    "BMP3:ref-${f%.*}-tif.bmp"
done

# The layouts of the photo formats, which the filter decodes through the program's photo readers:
# 37 x 29 (no multiple of a JPEG block, so that the edges and the halved colour show), smooth
# colours from the 5 x 3 picture, with an alpha gradient where the format has alpha.
im src.ppm -resize 37x29! photo.ppm
im photo.ppm -alpha set -channel A -fx '(i + j) / 64' +channel $png PNG32:photo-alpha.png
im photo.ppm -quality 90 -sampling-factor 1x1 photo-444.jpg
im photo.ppm -quality 90 -sampling-factor 2x2 photo-420.jpg
im photo.ppm -quality 90 -sampling-factor 2x2 -interlace Plane photo-progressive.jpg
im photo.ppm -colorspace Gray -quality 90 photo-grey.jpg
im photo.ppm -colorspace CMYK -quality 90 photo-cmyk.jpg
im photo.ppm $png PNG24:photo-8.png
im photo.ppm -depth 16 $png PNG48:photo-16.png
im photo.ppm $png PNG8:photo-palette.png
im photo.ppm -interlace PNG $png PNG24:photo-interlaced.png
im photo.ppm -quality 80 photo-lossy.webp
im photo.ppm -define webp:lossless=true photo-lossless.webp
im photo-alpha.png -quality 80 photo-alpha.webp
im photo.ppm photo.gif
im photo.ppm -compress lzw photo.tif
rm photo.ppm
# 3000 x 4000, for the filter's memory on a large picture.
im -size 3000x4000 gradient:'#2040a0'-'#e0c020' -quality 85 -sampling-factor 2x2 big.jpg
touch stamp
