#!/usr/bin/env python3
"""Writes the malformed package corpus (malformed/*.dat) and its manifest.

Every file is searched for Id 0x3009 (a memory-protocol controller). The
manifest says what must come out: the offset the entry search returns (-1:
none) and whether the update offer may go on to the confirmation ("offer").
No file may ever lead to anything being erased or written.
"""
import os
import struct

ID = 0x3009


def header(version, beta, address, size, id_):
    return struct.pack('<HHIII', version, beta, address, size, id_) + bytes(12)


def image(n, seed=1):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


cases = [
    # name, bytes, expected search result, offer goes on
    ('empty', b'', -1, False),
    ('truncated_header', header(140, 0, 0x08003400, 64, ID)[:20], -1, False),
    ('size_past_end', header(140, 0, 0x08003400, 4096, ID) + image(100), 0, False),
    ('size_past_end_before_match', header(140, 0, 0, 4096, 0x1111) + image(60) + header(140, 0, 0x08003400, 16, ID) + image(16), -1, False),
    ('size_overflow', header(140, 0, 0, 0xFFFFFFF0, 0x1111) + header(140, 0, 0x08003400, 16, ID) + image(16), -1, False),
    ('looping_size', header(140, 0, 0, 0xFFFFFFE4, 0x1111) + image(40), -1, False),
    ('zero_size_image', header(140, 0, 0x08003400, 0, ID), 0, False),
    ('zero_size_entry_then_match', header(140, 0, 0, 0, 0x1111) + header(140, 0, 0x08003400, 16, ID) + image(16), 28, True),
    ('short_tail_after_entries', header(140, 0, 0, 16, 0x1111) + image(16) + header(140, 0, 0, 8, 0x2222)[:10], -1, False),
]

here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(here, 'malformed'), exist_ok=True)
with open(os.path.join(here, 'malformed', 'manifest.tsv'), 'w') as manifest:
    manifest.write('# file\tsearch result for 0x3009\toffer goes on\n')
    for name, data, found, offer in cases:
        with open(os.path.join(here, 'malformed', name + '.dat'), 'wb') as f:
            f.write(data)
        manifest.write(f'{name}.dat\t{found}\t{"yes" if offer else "no"}\n')
