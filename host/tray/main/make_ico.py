#!/usr/bin/env python3
"""Wraps one PNG image into a Windows .ico file (an icon directory with a
single PNG-compressed entry, which Windows Vista and later read).

    make_ico.py IMAGE.png OUT.ico
"""
import struct
import sys

png = open(sys.argv[1], "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
    sys.exit(f"make_ico.py: {sys.argv[1]} is not a PNG image")
width, height = struct.unpack(">II", png[16:24])
if width > 256 or height > 256:
    sys.exit(f"make_ico.py: {width}x{height} is larger than an icon's 256x256")
# Sizes of 256 are written as 0.
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(sys.argv[2], "wb") as out:
    out.write(struct.pack("<HHH", 0, 1, 1) + entry + png)
