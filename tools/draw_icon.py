#!/usr/bin/env python3
"""Draws the application icon (a white "K" on a rounded blue square) as RGBA PNG files.

Usage: tools/draw_icon.py [output folder]   (default: resources/icons)

Writes 32x32.png, 128x128.png and 128x128@2x.png (256 x 256). Shapes are measured in a
unit square and each pixel is supersampled 4 x 4, so every size is drawn from the same
geometry with smooth edges. Only the standard library is used.
"""
import math
import os
import struct
import sys
import zlib

BLUE_TOP = (59, 130, 246)
BLUE_BOTTOM = (29, 78, 216)
WHITE = (255, 255, 255)
SAMPLES = 4


def inside_rounded_square(x, y, margin=0.03, radius=0.22):
    lo, hi = margin, 1.0 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


# The letter: a stem and two arms meeting at the stem's middle.
STROKES = [
    ((0.34, 0.24), (0.34, 0.76)),
    ((0.36, 0.52), (0.68, 0.24)),
    ((0.44, 0.46), (0.70, 0.76)),
]
STROKE_HALF_WIDTH = 0.065


def inside_letter(x, y):
    return any(distance_to_segment(x, y, *a, *b) <= STROKE_HALF_WIDTH for a, b in STROKES)


def pixel(size, px, py):
    covered = letter = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if inside_rounded_square(x, y):
                covered += 1
                if inside_letter(x, y):
                    letter += 1
    if covered == 0:
        return (0, 0, 0, 0)
    t = (py + 0.5) / size
    blue = [round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM)]
    share = letter / covered
    rgb = [round(b + (w - b) * share) for b, w in zip(blue, WHITE)]
    alpha = round(255 * covered / (SAMPLES * SAMPLES))
    return (*rgb, alpha)


def encode_png(size, colour):
    """An RGBA PNG of size x size whose pixel (px, py) is colour(px, py), an RGBA tuple."""
    rows = bytearray()
    for py in range(size):
        rows.append(0)  # filter type None
        for px in range(size):
            rows.extend(colour(px, py))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def png(size):
    return encode_png(size, lambda px, py: pixel(size, px, py))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
