#!/usr/bin/env python3
"""Draws the marrowlark mark, a slanted feather with a split vane, into
ui/marrowlark.png (or the path given as the first argument).

The mark is black on a transparent ground; the page inverts it for the dark
theme. Pure Python: coverage is sampled 4 x 4 per pixel for smooth edges and
the PNG is written with zlib.

    python3 scripts/make-logo.py [out.png]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 256
SUB = 4  # samples per pixel along each axis

# The feather lies along an axis through the centre, tilted up to the right.
ANGLE = math.radians(40.0)
COS, SIN = math.cos(ANGLE), math.sin(ANGLE)
CX, CY = 134.0, 124.0
VANE_START, VANE_END = -92.0, 104.0  # along the axis, pixels from the centre
VANE_WIDTH = 44.0                    # half width at the widest point
QUILL_START = -122.0
SHAFT = 3.2                          # half width of the open shaft line
QUILL = 5.0                          # half width of the quill
NOTCHES = ((-22.0, 1), (6.0, -1), (30.0, 1), (52.0, -1))  # (position along axis, side)
NOTCH = 2.6                          # half width of a notch


def vane_half_width(u):
    t = (u - VANE_START) / (VANE_END - VANE_START)
    if t <= 0.0 or t >= 1.0:
        return 0.0
    # Full near the base, drawn out to a fine tip.
    return VANE_WIDTH * math.sin(math.pi * t) ** 0.9 * (1.0 - 0.42 * t)


def inside(x, y):
    dx, dy = x - CX, y - CY
    u = dx * COS - dy * SIN   # along the feather, towards the tip
    v = dx * SIN + dy * COS   # across it
    av = abs(v)
    # The quill below the vane, with a rounded end.
    if QUILL_START <= u <= VANE_START + 30.0 and av <= QUILL:
        return True
    if u < QUILL_START and math.hypot(u - QUILL_START, v) <= QUILL:
        return True
    w = vane_half_width(u) * (1.0 if v > 0 else 0.8)  # the vane is a little lopsided
    if av >= w:
        return False
    if av <= SHAFT and VANE_START + 24.0 < u < VANE_END - 40.0:
        return False  # the open shaft
    for pos, side in NOTCHES:
        if v * side > 0:
            # A barb gap slanting from the edge towards the shaft and the tip.
            d = (u - pos) - 0.55 * av
            if abs(d) <= NOTCH and av > w * 0.18:
                return False
    return True


def render():
    rows = []
    step = 1.0 / SUB
    offsets = [(i + 0.5) * step for i in range(SUB)]
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            hits = 0
            for oy in offsets:
                for ox in offsets:
                    if inside(px + ox, py + oy):
                        hits += 1
            alpha = round(255 * hits / (SUB * SUB))
            row += bytes((17, 17, 17, alpha))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, pixels):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
           + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "ui", "marrowlark.png")
    write_png(out, render())


if __name__ == "__main__":
    main()
