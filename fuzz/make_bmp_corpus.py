#!/usr/bin/env python3
"""Writes the seed corpus of the bitmap reader's fuzz target: small sound files, one for each
header kind, bit count and compression the reader knows. Run from anywhere:

    python3 fuzz/make_bmp_corpus.py [folder]    (default: fuzz/corpus/bmp beside this script)
"""
import os
import struct
import sys

# biCompression values
RGB, RLE8, RLE4, BITFIELDS, ALPHABITFIELDS = 0, 1, 2, 3, 6

PALETTE = [(0x10 * i, 0xF0 - 0x0F * i, (0x35 * i) & 0xFF) for i in range(16)]  # blue, green, red


def header(size, width, height, bits, compression=RGB, colours_used=0, masks=(), image_size=0):
    """The header of the given size; masks go inside it from 52 bytes on."""
    if size == 12:
        return struct.pack("<IHHHH", 12, width, height, 1, bits)
    if size == 16:
        return struct.pack("<IiiHH", 16, width, height, 1, bits)
    h = struct.pack("<IiiHHIIiiII", size, width, height, 1, bits, compression, image_size,
                    2835, 2835, colours_used, 0)
    if size >= 52:
        h += b"".join(struct.pack("<I", m) for m in masks[: (size - 40) // 4][:4])
    return h.ljust(size, b"\0")


def bitmap(size, width, height, bits, pixels, compression=RGB, palette=(), colours_used=0,
           masks=(), masks_after=False):
    info = header(size, width, height, bits, compression, colours_used, masks, len(pixels))
    extra = b"".join(struct.pack("<I", m) for m in masks) if masks_after else b""
    entry = 3 if size == 12 else 4
    table = b"".join(bytes((b, g, r, 0)[:entry]) for b, g, r in palette)
    offset = 14 + len(info) + len(extra) + len(table)
    total = offset + len(pixels)
    return struct.pack("<2sIHHI", b"BM", total, 0, 0, offset) + info + extra + table + pixels


def rows(width, height, bits, value):
    """Uncompressed rows, bottom first, each padded to four bytes; value(x, y) is the pixel."""
    out = b""
    stride = (width * bits + 31) // 32 * 4
    for y in reversed(range(height)):
        row = bytearray(stride)
        for x in range(width):
            v = value(x, y)
            if bits < 8:
                bit = x * bits
                row[bit // 8] |= v << (8 - bits - bit % 8)
            else:
                row[x * bits // 8: (x + 1) * bits // 8] = v.to_bytes(bits // 8, "little")
        out += bytes(row)
    return out


def files():
    w, h = 7, 5
    index = lambda n: (lambda x, y: (x * 3 + y * 5 + x * y) % n)
    pal = lambda n: PALETTE[:n]
    yield "core_8bit.bmp", bitmap(12, w, h, 8, rows(w, h, 8, index(16)), palette=pal(16))
    yield "core_1bit.bmp", bitmap(12, w, h, 1, rows(w, h, 1, index(2)), palette=pal(2))
    yield "os2_short_24bit.bmp", bitmap(16, w, h, 24, rows(w, h, 24, lambda x, y: x * 0x102030 + y * 0x0A0B0C))
    yield "os2_4bit.bmp", bitmap(64, w, h, 4, rows(w, h, 4, index(16)), palette=pal(16))
    yield "info_2bit.bmp", bitmap(40, w, h, 2, rows(w, h, 2, index(4)), palette=pal(4))
    yield "info_4bit_short_palette.bmp", bitmap(40, w, h, 4, rows(w, h, 4, index(6)), palette=pal(6),
                                                colours_used=6)
    yield "info_8bit.bmp", bitmap(40, w, h, 8, rows(w, h, 8, index(16)), palette=pal(16), colours_used=16)
    yield "info_24bit_topdown.bmp", bitmap(40, w, -h, 24, rows(w, h, 24, lambda x, y: (x << 16) | (y << 8) | 0x80))
    yield "info_16bit_555.bmp", bitmap(40, w, h, 16, rows(w, h, 16, lambda x, y: (x << 10) | (y << 5) | 7))
    yield "info_16bit_565.bmp", bitmap(40, w, h, 16, rows(w, h, 16, lambda x, y: (x << 11) | (y << 6) | 9),
                                       BITFIELDS, masks=(0xF800, 0x07E0, 0x001F), masks_after=True)
    yield "info_32bit_alpha.bmp", bitmap(40, w, h, 32, rows(w, h, 32, lambda x, y: 0x80000000 | x << 16 | y),
                                         ALPHABITFIELDS, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                                         masks_after=True)
    yield "info52_16bit_444.bmp", bitmap(52, w, h, 16, rows(w, h, 16, lambda x, y: x << 8 | y << 4 | 3),
                                         BITFIELDS, masks=(0x0F00, 0x00F0, 0x000F))
    yield "v4_32bit.bmp", bitmap(108, w, h, 32, rows(w, h, 32, lambda x, y: x << 24 | y << 12),
                                 BITFIELDS, masks=(0xFFF00000, 0x000FFC00, 0x000003FF, 0))
    yield "v5_24bit.bmp", bitmap(124, w, h, 24, rows(w, h, 24, lambda x, y: x * 0x010203 + y))
    rle8 = bytes([3, 1, 0, 4, 2, 3, 4, 5, 0, 0,     # run, absolute run of 4, end of line
                  0, 2, 2, 1, 2, 7, 0, 0,           # delta (2, 1), run, end of line
                  0, 3, 9, 8, 7, 0, 4, 6, 0, 1])    # absolute run of 3 padded, run, end of bitmap
    yield "info_rle8.bmp", bitmap(40, w, h, 8, rle8, RLE8, palette=pal(16))
    rle4 = bytes([7, 0x12, 0, 0,                    # run of 7 alternating, end of line
                  0, 5, 0x34, 0x56, 0x70, 0,        # absolute run of 5, padded
                  0, 2, 1, 2, 1, 0xF0, 0, 1])       # delta (1, 2), run, end of bitmap
    yield "v5_rle4.bmp", bitmap(124, w, h, 4, rle4, RLE4, palette=pal(16))
    # Runs past the row end, which the reader cuts there: odd widths padded by a run to four
    # pixels, as common writers do, and absolute runs longer than the row.
    clipped8 = b"".join(bytes([8, y, 0, 0]) for y in range(h - 1)) + bytes([0, 9] + list(range(9)) + [0, 0, 1])
    yield "info_rle8_runs_past_row_end.bmp", bitmap(40, w, h, 8, clipped8, RLE8, palette=pal(16))
    clipped4 = bytes([8, 0x12, 0, 0, 0, 9, 0x12, 0x34, 0x56, 0x78, 0x90, 0, 0, 0, 3, 0x45, 0, 1])
    yield "info_rle4_runs_past_row_end.bmp", bitmap(40, w, h, 4, clipped4, RLE4, palette=pal(16))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "corpus", "bmp")
    os.makedirs(folder, exist_ok=True)
    for name, data in files():
        assert len(data) < 2048, name
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
