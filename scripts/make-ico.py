#!/usr/bin/env python3
"""Turns the application icon (a 32 x 32 RGBA PNG) into a Windows icon file:
one 32 x 32 image at 32 bits per pixel, stored as a DIB with its AND mask (the
form every Windows version and Wine read), not as an embedded PNG.

Only the Python standard library is used.

    python3 scripts/make-ico.py [input.png [output.ico]]
        (default: resources/app_icon.png -> resources/app_icon.ico)

The output depends only on the input's pixels: running it again on the same
PNG gives the same bytes.
"""

import os
import struct
import sys
import zlib

SIZE = 32


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_rgba_png(path):
    """The pixels of an 8-bit RGBA PNG without interlace, as rows of bytes."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos = 8
    header = None
    idat = b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError(f"{path}: needs 8-bit RGBA without interlace")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1 : start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            up_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(left, up, up_left)) & 0xFF
            elif kind != 0:
                raise ValueError(f"{path}: unknown filter type {kind}")
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def encode_ico(rows):
    """One 32 x 32, 32 bpp image: BITMAPINFOHEADER (double height: colour and
    mask), BGRA rows bottom-up, then the AND mask (set where fully transparent)."""
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = 0
        for x in range(SIZE):
            r, g, b, a = row[4 * x : 4 * x + 4]
            pixels += bytes((b, g, r, a))
            bits = (bits << 1) | (1 if a == 0 else 0)
        mask += struct.pack(">I", bits)  # 32 pixels: one 32-bit row, most significant bit first
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = info + bytes(pixels) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources", "app_icon.png")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "resources", "app_icon.ico")
    width, height, rows = read_rgba_png(source)
    if (width, height) != (SIZE, SIZE):
        raise SystemExit(f"{source}: {width} x {height}, the icon must be {SIZE} x {SIZE}")
    with open(out, "wb") as f:
        f.write(encode_ico(rows))
    print(out)


if __name__ == "__main__":
    main()
