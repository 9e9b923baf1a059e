#!/usr/bin/env python3
"""Draws the application icon: a 32 x 32 RGBA PNG of a game-controller silhouette.

Only the Python standard library is used (zlib + struct). The picture is
described as shapes in a 32 x 32 coordinate space and sampled 4 x 4 times per
pixel for smooth edges.

    python3 scripts/make-icon.py [output.png]    (default: resources/app_icon.png)
"""

import os
import struct
import sys
import zlib

SIZE = 32
SAMPLES = 4
# The shapes below sit a little low in their box; this centres the picture.
SHIFT_Y = 2.5

BODY = (38, 44, 56)       # dark slate
OUTLINE = (20, 24, 32)
ACCENT = (235, 64, 52)    # the action buttons
DETAIL = (200, 206, 216)  # d-pad and centre buttons


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_round_rect(x, y, left, top, right, bottom, r):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + r), right - r)
    cy = min(max(y, top + r), bottom - r)
    return in_circle(x, y, cx, cy, r)


def in_body(x, y):
    """The controller: a rounded bar with two grips hanging down at the sides."""
    return (
        in_round_rect(x, y, 3.0, 9.0, 29.0, 20.5, 5.5)
        or in_circle(x, y, 8.0, 20.0, 5.5)
        or in_circle(x, y, 24.0, 20.0, 5.5)
        or in_circle(x, y, 6.5, 23.5, 3.5)
        or in_circle(x, y, 25.5, 23.5, 3.5)
    )


def in_outline(x, y):
    """A thin rim: inside the body, but not inside a slightly shrunk copy."""
    if not in_body(x, y):
        return False
    d = 0.9
    return not all(in_body(x + dx, y + dy) for dx, dy in ((d, 0), (-d, 0), (0, d), (0, -d)))


def colour_at(x, y):
    """RGBA of one sample point; None where the picture is transparent."""
    if not in_body(x, y):
        return None
    if in_outline(x, y):
        return OUTLINE
    # d-pad on the left
    if (6.5 <= x <= 12.5 and 13.6 <= y <= 15.9) or (8.35 <= x <= 10.65 and 11.8 <= y <= 17.8):
        return DETAIL
    # four action buttons on the right
    for cx, cy in ((22.5, 12.4), (22.5, 17.4), (20.0, 14.9), (25.0, 14.9)):
        if in_circle(x, y, cx, cy, 1.3):
            return ACCENT
    # start / select
    if in_round_rect(x, y, 13.6, 11.6, 15.4, 12.9, 0.6) or in_round_rect(x, y, 16.6, 11.6, 18.4, 12.9, 0.6):
        return DETAIL
    return BODY


def render():
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at(px + (sx + 0.5) * step, py + (sy + 0.5) * step + SHIFT_Y)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                # colour averaged over the covered samples, coverage as alpha
                row += bytes((r // a, g // a, b // a, (a * 255 + SAMPLES * SAMPLES // 2) // (SAMPLES * SAMPLES)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    chunk = kind + data
    return struct.pack(">I", len(data)) + chunk + struct.pack(">I", zlib.crc32(chunk) & 0xFFFFFFFF)


def encode_png(rows):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every line
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", header)
        + png_chunk(b"IDAT", zlib.compress(raw, 9))
        + png_chunk(b"IEND", b"")
    )


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources", "app_icon.png")
    with open(out, "wb") as f:
        f.write(encode_png(render()))
    print(out)


if __name__ == "__main__":
    main()
