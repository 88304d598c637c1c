#!/usr/bin/env python3
"""The Windows icon file read back: its directory lists exactly the sizes Windows asks
for, and each entry is a PNG image of the size the directory says.

    ico_sizes_test.py <file.ico> <size>...
"""
import struct
import sys

path, *wanted = sys.argv[1:]
wanted = sorted(int(size) for size in wanted)
failures = []

with open(path, "rb") as f:
    data = f.read()

reserved, kind, count = struct.unpack_from("<HHH", data, 0)
if reserved != 0 or kind != 1:
    failures.append(f"not an icon file (reserved {reserved}, type {kind})")
    count = 0

sizes = []
for index in range(count):
    width, height, colours, _, planes, bits, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
    width = width or 256  # 0 stands for 256
    height = height or 256
    image = data[offset:offset + length]
    if offset + length > len(data):
        failures.append(f"entry {index} ({width}x{height}) runs past the end of the file")
        continue
    if width != height:
        failures.append(f"entry {index} is not square: {width}x{height}")
    if not image.startswith(b"\x89PNG\r\n\x1a\n"):
        failures.append(f"entry {index} ({width}x{height}) is not PNG data")
        continue
    png_width, png_height = struct.unpack_from(">II", image, 16)  # IHDR
    if (png_width, png_height) != (width, height):
        failures.append(f"entry {index} says {width}x{height} but holds a {png_width}x{png_height} image")
    if bits != 32:
        failures.append(f"entry {index} ({width}x{height}) says {bits} bits per pixel, not 32")
    sizes.append(width)

if sorted(sizes) != wanted:
    failures.append(f"sizes {sorted(sizes)}, expected {wanted}")

for failure in failures:
    print(f"{path}: {failure}", file=sys.stderr)
print(f"{path}: sizes {sorted(sizes)}")
sys.exit(1 if failures else 0)
