#!/usr/bin/env python3
"""Draws the application icon and writes every size the program and its bundle use into icons/.

Standard library only. Run it again after changing the drawing; the outputs are committed.
"""
import math
import os
import struct
import sys
import zlib

TEAL = (0x0E, 0x73, 0x73)
CREAM = (0xFD, 0xFA, 0xF3)
GOLD = (0xC9, 0x94, 0x5A)


def coverage(size, x, y, samples=4):
    """RGBA of pixel (x, y) of the icon at `size`, supersampled."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            r, g, b, a = shade(u, v)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    n = samples * samples
    a = acc[3] / n
    if a == 0:
        return (0, 0, 0, 0)
    return tuple(int(round(c / acc[3])) for c in acc[:3]) + (int(round(a * 255)),)


def in_rounded_square(u, v, margin=0.04, radius=0.22):
    lo, hi = margin, 1 - margin
    if not (lo <= u <= hi and lo <= v <= hi):
        return False
    cx = min(max(u, lo + radius), hi - radius)
    cy = min(max(v, lo + radius), hi - radius)
    return (u - cx) ** 2 + (v - cy) ** 2 <= radius ** 2


def shade(u, v):
    if not in_rounded_square(u, v):
        return (0, 0, 0, 0.0)
    # three rising bars: a budget that grows
    bars = [(0.22, 0.36, 0.62), (0.42, 0.56, 0.48), (0.62, 0.76, 0.32)]
    for x0, x1, top in bars:
        if x0 <= u <= x1 and top <= v <= 0.80:
            return CREAM + (1.0,)
    # a coin above the last bar
    if (u - 0.69) ** 2 + (v - 0.20) ** 2 <= 0.085 ** 2:
        return GOLD + (1.0,)
    return TEAL + (1.0,)


def render(size):
    return [[coverage(size, x, y) for x in range(size)] for y in range(size)]


def png_bytes(pixels):
    size = len(pixels)
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    os.makedirs(out, exist_ok=True)
    images = {s: render(s) for s in (32, 128, 256, 512)}
    pngs = {s: png_bytes(p) for s, p in images.items()}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.png": pngs[512],
        # the raw pixels the window uses as its icon: 32 x 32 RGBA, 4096 bytes
        "32x32.rgba": bytes(c for row in images[32] for px in row for c in px),
    }
    # .ico holding one PNG image, and .icns holding the 128 px PNG ("ic07")
    ico_png = pngs[256]
    files["icon.ico"] = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(ico_png), 22) + ico_png
    ic07 = b"ic07" + struct.pack(">I", 8 + len(pngs[128])) + pngs[128]
    files["icon.icns"] = b"icns" + struct.pack(">I", 8 + len(ic07)) + ic07
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
