#!/usr/bin/env python3
"""Writes the seed corpus of the helper-message fuzz target: one valid message of each type, in
the layout of src/spi/HelperProtocol.h (a header of size and type, little-endian fields, texts
and byte strings behind a 32-bit length).

    fuzz/make_helper_corpus.py fuzz/corpus/helper_messages
"""
import pathlib
import struct
import sys


def text(b):
    return struct.pack('<I', len(b)) + b


def section(handle, size):
    return struct.pack('<QQ', handle, size)


def message(kind, payload):
    return struct.pack('<II', 8 + len(payload), kind) + payload


SEEDS = {
    'hello': message(1, struct.pack('<II', 1, 8)),
    'load': message(2, text('C:\\Bilder\\Mosaïk\\old.spi'.encode())),
    'loaded': message(3, struct.pack('<i', 3) + text(b'') + text(b'00IN') + text(b'Test filter') +
                      struct.pack('<I', 2) + text(b'*.vtp') + text(b'VTP') + text(b'*.vtm') + text(b'VTM')),
    'loaded_refused': message(3, struct.pack('<i', -1) + text(b'not a Windows library') + text(b'') + text(b'') +
                              struct.pack('<I', 0)),
    'is_supported': message(4, struct.pack('<i', 2) + text(b'C:\\pictures\\tiny.vtp') + text(b'VTP1' + bytes(2044))),
    'get_picture_info': message(5, struct.pack('<i', 1) + section(0x1234, 18)),
    'picture_info': message(6, struct.pack('<iiiiiHHh', 0, 0, 0, 640, 480, 72, 96, 24) + b'\x01' + text(b'abc\0d')),
    'picture_info_no_text': message(6, struct.pack('<iiiiiHHh', 2, 0, 0, 0, 0, 0, 0, 0) + b'\x00'),
    'get_picture': message(7, struct.pack('<i', 1) + section(0x88, 1 << 20)),
    'progress': message(8, struct.pack('<ii', 50, 100)),
    'progress_answer': message(9, struct.pack('<i', 1)),
    'picture': message(10, struct.pack('<i', 0) + section(0x88, 40 + 8 + 64) + struct.pack('<QQ', 40, 64)),
    'picture_failed': message(10, struct.pack('<i', 4) + section(0, 0) + struct.pack('<QQ', 0, 0)),
    'result': message(11, struct.pack('<i', -1)),
    'fault': message(12, struct.pack('<IQ', 0xC0000005, 0x10002000)),
}


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == '__main__':
    main()
