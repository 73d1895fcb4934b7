#!/usr/bin/env python3
"""Draws Fenra Browser's icon (a white padlock on a blue tile) as PNG files in the sizes desktops
ask for, and as SVG. Plain Python, so the picture can be redrawn on any machine:

    packaging/icons/make_icons.py packaging/icons
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 128, 256)
TOP, BOTTOM = (0x2F, 0x74, 0xC0), (0x17, 0x3F, 0x7A)
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def shackle(x, y):
    d = math.hypot(x - 0.5, y - 0.44)
    if y <= 0.44:
        return 0.12 <= d <= 0.2
    return y <= 0.52 and (0.30 <= x <= 0.38 or 0.62 <= x <= 0.70)


def keyhole(x, y):
    return math.hypot(x - 0.5, y - 0.62) <= 0.05 or (0.475 <= x <= 0.525 and 0.62 <= y <= 0.73)


def colour(x, y):
    """The colour at a point of the unit square, or None outside the tile."""
    if not rounded_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.2):
        return None
    t = (y - 0.04) / 0.92
    blue = tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))
    body = rounded_rect(x, y, 0.24, 0.48, 0.76, 0.82, 0.06)
    if body and not keyhole(x, y):
        return WHITE
    if not body and shackle(x, y):
        return WHITE
    return blue


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colour((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = samples * samples
            row += bytes([r // a, g // a, b // a, round(255 * a / n)] if a else [0, 0, 0, 0])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


SVG = """<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" width="256" height="256">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#2f74c0"/><stop offset="1" stop-color="#173f7a"/>
    </linearGradient>
  </defs>
  <rect x="4" y="4" width="92" height="92" rx="20" fill="url(#tile)"/>
  <path d="M30 52 V44 A20 20 0 0 1 70 44 V52 H62 V44 A12 12 0 0 0 38 44 V52 Z" fill="#fff"/>
  <rect x="24" y="48" width="52" height="34" rx="6" fill="#fff"/>
  <circle cx="50" cy="62" r="5" fill="#2a68ad"/>
  <rect x="47.5" y="62" width="5" height="11" fill="#2a68ad"/>
</svg>
"""


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    for size in SIZES:
        path = out / "hicolor" / f"{size}x{size}" / "apps" / "fenra-browser.png"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(render(size))
    svg = out / "hicolor" / "scalable" / "apps" / "fenra-browser.svg"
    svg.parent.mkdir(parents=True, exist_ok=True)
    svg.write_text(SVG)


if __name__ == "__main__":
    main()
