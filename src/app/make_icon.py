#!/usr/bin/env python3
"""Writes velmira.ico: a small mosaic of tinted tiles, at 16, 32 and 48 pixels."""
import struct
import sys

COLOURS = [(230, 120, 40), (250, 200, 60), (60, 160, 220), (120, 200, 90)]  # R, G, B


def pixel(x, y, size):
    tiles = 4
    tile = size // tiles
    tx, ty = min(x // tile, tiles - 1), min(y // tile, tiles - 1)
    r, g, b = COLOURS[(tx + 2 * ty) % len(COLOURS)]
    # Inside each tile a diagonal shade: the tile pattern seen small.
    u, v = (x % tile) / max(tile - 1, 1), (y % tile) / max(tile - 1, 1)
    s = 0.45 + 0.55 * (1 - (u + v) / 2)
    return int(b * s), int(g * s), int(r * s), 255


def image(size):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b''.join(bytes(c for x in range(size) for c in pixel(x, y, size))
                    for y in reversed(range(size)))
    mask = bytes(((size + 31) // 32) * 4 * size)  # all opaque
    return header + rows + mask


def main(path):
    sizes = [16, 32, 48]
    images = [image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'velmira.ico')
