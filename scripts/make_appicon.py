#!/usr/bin/env python3
"""Draws the program icon: a white receipt on a rounded square of the primary colour.

Writes src/desktop/frontend/appicon.png (128 px, shown in the control panel),
assets/appicon-1024.png (for desktop integration) and assets/appicon-64.png (the tray icon, drawn at
its own size rather than scaled down, so its edges stay crisp); `make_appicon.py SIZE OUT` writes one
size only (the package's smaller theme icons, drawn for the same reason); `make_appicon.py --ico OUT`
writes the Windows program's icon, each of its sizes drawn at that size. Standard library only;
edges are smoothed from signed distances, so one sample per pixel is enough.
"""
import math
import pathlib
import struct
import sys
import zlib

PRIMARY = (0x82, 0x28, 0x48)
WHITE = (0xFF, 0xFF, 0xFF)
ROOT = pathlib.Path(__file__).resolve().parent.parent


def rounded_box(x, y, cx, cy, hw, hh, r):
    qx = abs(x - cx) - hw + r
    qy = abs(y - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def capsule(x, y, x0, x1, cy, r):
    px = min(max(x, x0), x1)
    return math.hypot(x - px, y - cy) - r


def receipt(x, y):
    """The paper: a rounded top and a torn, zigzag bottom edge."""
    left, right, top, bottom = 0.29, 0.71, 0.19, 0.80
    tooth = (right - left) / 5
    phase = ((x - left) / tooth) % 1.0
    edge = bottom - 0.055 * (1 - abs(2 * phase - 1))
    body = rounded_box(x, y, (left + right) / 2, (top + bottom) / 2, (right - left) / 2, (bottom - top) / 2, 0.04)
    return max(body, (y - edge) * 0.8)


def ink(x, y):
    """The printed lines, the last one short like a total."""
    return min(
        capsule(x, y, 0.38, 0.62, 0.32, 0.022),
        capsule(x, y, 0.38, 0.62, 0.42, 0.022),
        capsule(x, y, 0.38, 0.56, 0.52, 0.022),
        capsule(x, y, 0.50, 0.62, 0.63, 0.030),
    )


def coverage(distance, pixel):
    return min(1.0, max(0.0, 0.5 - distance / pixel))


def draw(size):
    pixel = 1.0 / size
    rows = []
    for j in range(size):
        y = (j + 0.5) * pixel
        row = bytearray([0])  # PNG filter: none
        for i in range(size):
            x = (i + 0.5) * pixel
            a_bg = coverage(rounded_box(x, y, 0.5, 0.5, 0.5, 0.5, 0.225), pixel)
            if a_bg == 0.0:
                row += b"\0\0\0\0"
                continue
            a_paper = coverage(receipt(x, y), pixel)
            a_ink = coverage(ink(x, y), pixel) * a_paper
            colour = [p * (1 - a_paper) + w * a_paper for p, w in zip(PRIMARY, WHITE)]
            colour = [c * (1 - a_ink) + p * a_ink for c, p in zip(colour, PRIMARY)]
            row += bytes(round(c) for c in colour) + bytes([round(255 * a_bg)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(draw(size), 9)) + chunk(b"IEND", b"")


ICO_SIZES = (16, 32, 48, 64, 256)


def ico():
    """An icon file of PNG images, which Windows reads from Vista on."""
    images = [png(size) for size in ICO_SIZES]
    offset = 6 + 16 * len(images)
    out = struct.pack("<HHH", 0, 1, len(images))
    for size, image in zip(ICO_SIZES, images):
        side = size % 256  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--ico":
        pathlib.Path(sys.argv[2]).write_bytes(ico())
        return
    if len(sys.argv) == 3:
        pathlib.Path(sys.argv[2]).write_bytes(png(int(sys.argv[1])))
        return
    (ROOT / "src/desktop/frontend/appicon.png").write_bytes(png(128))
    (ROOT / "assets").mkdir(exist_ok=True)
    (ROOT / "assets/appicon-1024.png").write_bytes(png(1024))
    (ROOT / "assets/appicon-64.png").write_bytes(png(64))


if __name__ == "__main__":
    main()
