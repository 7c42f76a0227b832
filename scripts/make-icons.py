#!/usr/bin/env python3
"""Draws the program icon and writes ml-desktop/icons/icon.png (256 px) and
icon.ico (16, 32, 48 and 256 px, PNG-compressed entries) for a Windows build.

Pure Python: the shapes are sampled 4x4 per pixel for smooth edges and
written with zlib. Run from anywhere: python3 scripts/make-icons.py
"""
import math
import os
import struct
import zlib

BACKGROUND = (28, 34, 48)
AMBER = (227, 169, 72)
WHITE = (246, 242, 232)


def rounded_square(x, y, inset=0.03, radius=0.2):
    lo, hi = inset + radius, 1 - inset - radius
    dx = max(lo - x, 0, x - hi)
    dy = max(lo - y, 0, y - hi)
    return dx * dx + dy * dy <= radius * radius and inset <= x <= 1 - inset and inset <= y <= 1 - inset


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def wing(x, y, side):
    # A crescent: inside one circle, outside the same circle moved down; the
    # two wings meet at the body in the middle and sweep up and out.
    cx = 0.5 + side * 0.15
    if side * (x - 0.5) < 0:
        return False
    return in_circle(x, y, cx, 0.62, 0.17) and not in_circle(x, y, cx, 0.69, 0.17) and y < 0.62


def colour_at(x, y):
    """The colour (with alpha) of the point (x, y) of the unit square."""
    if not rounded_square(x, y):
        return None
    if wing(x, y, -1) or wing(x, y, 1) or in_circle(x, y, 0.5, 0.47, 0.035):
        return WHITE
    if in_circle(x, y, 0.5, 0.5, 0.36) and not in_circle(x, y, 0.5, 0.5, 0.31):
        return AMBER
    if in_circle(x, y, 0.5, 0.5, 0.31):
        # the disc's face, a little lighter than the card
        return (40, 48, 66)
    return BACKGROUND


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = samples * samples
            covered = acc[3] // 255
            if covered:
                row += bytes([acc[0] // covered, acc[1] // covered, acc[2] // covered, acc[3] // n])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, raw):
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    # ICONDIR (6 bytes), one ICONDIRENTRY (16 bytes) per image, then the PNG data.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size  # 0 means 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    icons = os.path.join(here, "..", "ml-desktop", "icons")
    os.makedirs(icons, exist_ok=True)
    images = [(s, render(s)) for s in (16, 32, 48, 256)]
    with open(os.path.join(icons, "icon.png"), "wb") as f:
        f.write(images[-1][1])
    with open(os.path.join(icons, "icon.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
