#!/usr/bin/env python3
"""Draws the four folder icons of the domain's folders as icon-set files (.icns).

Usage: tools/draw_folder_icons.py [output folder]   (default: resources/folder-icons)

Writes org.icns, workspace.icns, share.icns and portal.icns: a folder in the kind's colour with
a white sign on its front (organisation: a building; workspace: four tiles; share: two people;
portal: a door). Each file holds the 128 x 128 and 256 x 256 images as PNG entries ("ic07",
"ic08"), which the desktop's image loaders read as well as the other platform's. Shapes are
measured in a unit square and supersampled like the application icon (tools/draw_icon.py,
whose PNG writer is used). Only the standard library is used.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import draw_icon  # noqa: E402

SAMPLES = 4
WHITE = (255, 255, 255)
KINDS = {
    "org": (37, 99, 235),
    "workspace": (79, 70, 229),
    "share": (22, 163, 74),
    "portal": (234, 88, 12),
}


def rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r ** 2


def circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r ** 2


def folder_back(x, y):
    # The tab on the upper left and the back panel.
    return rounded_rect(x, y, 0.06, 0.16, 0.46, 0.34, 0.05) or rounded_rect(
        x, y, 0.06, 0.22, 0.94, 0.84, 0.06)


def folder_front(x, y):
    return rounded_rect(x, y, 0.06, 0.32, 0.94, 0.86, 0.06)


def sign(kind, x, y):
    if kind == "org":  # a building: a block with a row of windows cut out and a door
        if not rounded_rect(x, y, 0.38, 0.44, 0.62, 0.78, 0.015):
            return False
        for wx in (0.42, 0.53):
            for wy in (0.48, 0.58):
                if wx <= x <= wx + 0.05 and wy <= y <= wy + 0.06:
                    return False
        return not (0.47 <= x <= 0.53 and y >= 0.68)
    if kind == "workspace":  # four tiles
        return any(rounded_rect(x, y, tx, ty, tx + 0.11, ty + 0.11, 0.02)
                   for tx in (0.385, 0.505) for ty in (0.45, 0.57))
    if kind == "share":  # two people: heads and shoulders
        return (circle(x, y, 0.43, 0.50, 0.055) or circle(x, y, 0.58, 0.50, 0.055) or
                (y >= 0.60 and y <= 0.76 and (circle(x, y, 0.43, 0.70, 0.10) or
                                              circle(x, y, 0.58, 0.70, 0.10))))
    if kind == "portal":  # a door ajar in its frame
        frame = rounded_rect(x, y, 0.39, 0.44, 0.61, 0.78, 0.02) and not rounded_rect(
            x, y, 0.42, 0.47, 0.58, 0.78, 0.01)
        leaf = 0.42 <= x <= 0.52 and 0.47 + (x - 0.42) * 0.4 <= y <= 0.78
        return frame or leaf
    raise ValueError(kind)


def shade(rgb, factor):
    return tuple(round(c * factor) for c in rgb)


def pixel(kind, size, px, py):
    colour = KINDS[kind]
    back = shade(colour, 0.75)
    total = [0.0, 0.0, 0.0]
    covered = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if folder_front(x, y):
                rgb = WHITE if sign(kind, x, y) else colour
            elif folder_back(x, y):
                rgb = back
            else:
                continue
            covered += 1
            for i in range(3):
                total[i] += rgb[i]
    if covered == 0:
        return (0, 0, 0, 0)
    return (*(round(t / covered) for t in total), round(255 * covered / (SAMPLES * SAMPLES)))


def icns(kind):
    entries = b""
    for code, size in ((b"ic07", 128), (b"ic08", 256)):
        data = draw_icon.encode_png(size, lambda px, py, s=size: pixel(kind, s, px, py))
        entries += code + struct.pack(">I", 8 + len(data)) + data
    return b"icns" + struct.pack(">I", 8 + len(entries)) + entries


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources", "folder-icons")
    os.makedirs(out, exist_ok=True)
    for kind in KINDS:
        with open(os.path.join(out, kind + ".icns"), "wb") as f:
            f.write(icns(kind))


if __name__ == "__main__":
    main()
