#!/usr/bin/env python3
"""Writes the seed corpus of the plug-in file-image fuzz target from the bitmap reader's corpus:
each bitmap file with an info header of 40 bytes or more becomes the two blocks a plug-in would
hand over (BITMAPINFO, then the bits), behind the two-byte length of the first. Run from anywhere:

    python3 fuzz/make_file_image_corpus.py [folder]   (default: fuzz/corpus/file_image)
"""
import hashlib
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.join(here, "corpus", "bmp")
target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "file_image")
os.makedirs(target, exist_ok=True)
for name in sorted(os.listdir(source)):
    data = open(os.path.join(source, name), "rb").read()
    if len(data) < 18 or data[:2] != b"BM":
        continue
    (offset,) = struct.unpack_from("<I", data, 10)
    (header_size,) = struct.unpack_from("<I", data, 14)
    if header_size < 40 or not 14 + header_size <= offset <= len(data) or offset - 14 > 0xFFFF:
        continue
    info, bits = data[14:offset], data[offset:]
    seed = struct.pack("<H", len(info)) + info + bits
    with open(os.path.join(target, hashlib.sha1(seed).hexdigest()), "wb") as f:
        f.write(seed)
