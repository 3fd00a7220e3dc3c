#!/usr/bin/env python3
"""Draws the tray mark: a 64x64 RGBA keycap whose opaque area is the box (6,6)-(58,58)."""
import struct
import sys
import zlib

SIZE = 64
LEFT, TOP, RIGHT, BOTTOM = 6, 6, 58, 58
RADIUS = 10
BODY = (0x2B, 0x3A, 0x67)
CAP = (0x4F, 0x6B, 0xD8)


def inside_rounded(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - 1 - radius)
    cy = min(max(y, top + radius), bottom - 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def pixel(x, y):
    if not inside_rounded(x, y, LEFT, TOP, RIGHT, BOTTOM, RADIUS):
        return (0, 0, 0, 0)
    if inside_rounded(x, y, LEFT + 8, TOP + 6, RIGHT - 8, BOTTOM - 12, 6):
        return CAP + (255,)
    return BODY + (255,)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
sys.stdout.buffer.write(png)
