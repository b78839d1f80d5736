#!/usr/bin/env python3
"""Checks a screenshot: PNG WIDTH [RRGGBB...]. It must be WIDTH pixels wide, not blank (a
tenth of its pixels or more not white, in 8 or more distinct colours), and hold each colour
given in at least 200 pixels. Reads 8-bit RGB and RGBA PNGs without interlace, with the
standard library only. Prints what it found; the status is 1 when a check fails."""
import struct
import sys
import zlib
from collections import Counter


def pixels(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    step = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(row))
        previous = row
    counts = Counter()
    for row in rows:
        for x in range(0, stride, step):
            counts[row[x:x + 3].hex()] += 1
    return width, height, counts


def main():
    path, width = sys.argv[1], int(sys.argv[2])
    wanted = [colour.lower() for colour in sys.argv[3:]]
    found_width, height, counts = pixels(path)
    total = found_width * height
    not_white = total - counts["ffffff"]
    print("%dx%d pixels, %d colours, %.0f %% not white" %
          (found_width, height, len(counts), 100.0 * not_white / total))
    ok = found_width == width and not_white * 10 >= total and len(counts) >= 8
    for colour in wanted:
        print("  #%s: %d pixels" % (colour, counts[colour]))
        ok = ok and counts[colour] >= 200
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
