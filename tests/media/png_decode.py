"""Decodes a PNG with Pillow, as an independent reader of what the writer produced.

Usage: png_decode.py IN.png OUT.rgba
Prints "WIDTH HEIGHT MODE" and writes the decoded pixels (RGBA, rows top to bottom) to OUT.rgba.
Exits with 3 when Pillow is not installed, so the caller can skip instead of fail.
"""
import sys

try:
    from PIL import Image
except ImportError:
    print("no PIL")
    sys.exit(3)

with Image.open(sys.argv[1]) as image:
    image.load()  # reads every chunk; Pillow checks chunk CRCs and zlib's Adler-32 here
    print(image.width, image.height, image.mode)
    with open(sys.argv[2], "wb") as out:
        out.write(image.convert("RGBA").tobytes())
