#!/usr/bin/env python3
"""Draws the macOS icon set from resources/icons/icon.png.

The icon is pixel art: a grid of square cells of one colour each (16 x 16
cells at 256 px). Every size of the set is drawn from that grid with each
cell as a block of whole pixels, so the 1024 px picture is as sharp as the
256 px one; nothing is smoothed. A picture that is not such a grid, or a
size the grid does not divide, is refused: that icon needs drawings of its
own.

    scripts/draw-icon.py SOURCE.png OUT.iconset

Writes icon_NxN.png and icon_NxN@2x.png for N = 16, 32, 128, 256, 512 (the
names iconutil expects). Standard library only.
"""

import os
import struct
import sys
import zlib

SIZES = (16, 32, 128, 256, 512)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def fail(message):
    sys.exit("draw-icon.py: " + message)


def read_png(path):
    """Returns (width, height, rows) with rows of RGBA bytes."""
    with open(path, "rb") as source:
        data = source.read()
    if not data.startswith(PNG_SIGNATURE):
        fail(path + " is not a PNG file")
    at = len(PNG_SIGNATURE)
    header = None
    compressed = b""
    while at + 8 <= len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind = data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
    if header is None:
        fail(path + " has no header")
    width, height, depth, colour, _, _, interlace = header
    channels = {6: 4, 2: 3}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        fail(path + " must be 8-bit RGB or RGBA without interlacing")
    raw = zlib.decompress(compressed)
    stride = width * channels
    rows = []
    previous = bytearray(stride)
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1 : at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - up_left
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - up_left)
                nearest = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                line[i] = (line[i] + nearest) & 0xFF
            elif kind != 0:
                fail(path + " has an unknown row filter")
        previous = line
        if channels == 3:
            line = bytearray(b"".join(bytes(line[i : i + 3]) + b"\xff" for i in range(0, stride, 3)))
        rows.append(bytes(line))
    return width, height, rows


def cell_grid(width, height, rows):
    """The colours of the coarsest grid of uniform square cells."""
    if width != height:
        fail("the icon must be square")
    for cells in range(1, width + 1):
        if width % cells:
            continue
        size = width // cells
        uniform = all(
            rows[y][x * 4 : x * 4 + 4]
            == rows[y - y % size][(x - x % size) * 4 : (x - x % size) * 4 + 4]
            for y in range(height)
            for x in range(width)
        )
        if uniform:
            return [[rows[cy * size][cx * size * 4 : cx * size * 4 + 4] for cx in range(cells)]
                    for cy in range(cells)]
    fail("unreachable")


def write_png(path, grid, size):
    cells = len(grid)
    if size % cells:
        fail("the icon's %d cells do not divide %d px: it needs a drawing of its own" % (cells, size))
    block = size // cells
    raw = bytearray()
    for cy in range(cells):
        line = b"".join(colour * block for colour in grid[cy])
        for _ in range(block):
            raw += b"\x00" + line
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(PNG_SIGNATURE + chunk(b"IHDR", header)
                  + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: scripts/draw-icon.py SOURCE.png OUT.iconset")
    source, iconset = sys.argv[1], sys.argv[2]
    width, height, rows = read_png(source)
    grid = cell_grid(width, height, rows)
    os.makedirs(iconset, exist_ok=True)
    for size in SIZES:
        write_png(os.path.join(iconset, "icon_%dx%d.png" % (size, size)), grid, size)
        write_png(os.path.join(iconset, "icon_%dx%d@2x.png" % (size, size)), grid, size * 2)


if __name__ == "__main__":
    main()
