#!/usr/bin/env python3
"""Draws the pictures of the PDF report frame and encodes them with cjpeg.

Writes into data/settings_default/pdf/ (or --output-dir):
  logo.jpg                                  the tally mark, top right of every header
  header1-landscape.jpg, header1-portrait.jpg   picture stripe of the first page
  header2-landscape.jpg, header2-portrait.jpg   the lower stripe of later pages
  footer-landscape.jpg, footer-portrait.jpg     the footer's strip

Every picture is drawn here pixel by pixel (a PPM image), encoded by cjpeg
as a baseline JFIF file (APP0 first), and given a density of 144 dots per
inch, so each is drawn at half its pixel size in points. header2 is never
taller than header1: the alternate header must fit the first one's height.

Usage: gen_pdf_artwork.py [--output-dir DIR]
"""

import argparse
import os
import subprocess
import tempfile

DENSITY = 144
NAVY = (0, 48, 102)
SLATE = (128, 148, 172)
PALE = (226, 233, 242)

# name: (width, height) in points; pixels are twice that.
STRIPES = {
    "header1-landscape.jpg": (640, 60),
    "header2-landscape.jpg": (640, 40),
    "header1-portrait.jpg": (500, 56),
    "header2-portrait.jpg": (500, 36),
}
FOOTERS = {
    "footer-landscape.jpg": (700, 12),
    "footer-portrait.jpg": (530, 12),
}
LOGO = ("logo.jpg", (120, 60))


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def stripe(w, h):
    """A navy-to-slate ramp crossed by pale diagonal lines (ledger rules)."""
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            colour = mix(NAVY, SLATE, x / max(w - 1, 1))
            if (x + y) % 48 < 3:
                colour = mix(colour, PALE, 0.45)
            row += bytes(colour)
        rows.append(bytes(row))
    return rows


def footer(w, h):
    """A thin ramp, slate to navy, with a pale rule along its top."""
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            colour = PALE if y < 2 else mix(SLATE, NAVY, x / max(w - 1, 1))
            row += bytes(colour)
        rows.append(bytes(row))
    return rows


def logo(w, h):
    """Four upright tally strokes and a fifth across them, on white."""
    rows = []
    left, right = 0.2 * w, 0.8 * w
    for y in range(h):
        row = bytearray()
        for x in range(w):
            colour = (255, 255, 255)
            if 0.15 * h <= y <= 0.85 * h:
                for i in range(4):
                    cx = left + (i + 0.5) * (right - left) / 4
                    if abs(x - cx) < 0.035 * w:
                        colour = NAVY
            # The crossing stroke rises from bottom left to top right.
            t = (x - left + 0.05 * w) / (right - left + 0.1 * w)
            if 0 <= t <= 1:
                cy = h * (0.8 - 0.6 * t)
                if abs(y - cy) < 0.05 * h:
                    colour = SLATE
            row += bytes(colour)
        rows.append(bytes(row))
    return rows


def encode(rows, w, h, out_path):
    with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as ppm:
        ppm.write(b"P6\n%d %d\n255\n" % (w, h))
        for row in rows:
            ppm.write(row)
        source = ppm.name
    try:
        subprocess.run(["cjpeg", "-quality", "90", "-baseline", "-outfile", out_path, source], check=True)
    finally:
        os.unlink(source)
    with open(out_path, "r+b") as f:
        data = bytearray(f.read())
        # JFIF APP0 right after SOI: units at 13, densities at 14 and 16.
        assert data[2:4] == b"\xff\xe0" and data[6:11] == b"JFIF\x00", out_path
        data[13] = 1
        data[14:16] = DENSITY.to_bytes(2, "big")
        data[16:18] = DENSITY.to_bytes(2, "big")
        f.seek(0)
        f.write(data)


def main():
    default_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "settings_default", "pdf")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output-dir", default=default_dir)
    args = parser.parse_args()
    scale = DENSITY // 72
    jobs = [(name, size, stripe) for name, size in STRIPES.items()]
    jobs += [(name, size, footer) for name, size in FOOTERS.items()]
    jobs.append((LOGO[0], LOGO[1], logo))
    for name, (w, h), draw in jobs:
        pw, ph = w * scale, h * scale
        encode(draw(pw, ph), pw, ph, os.path.join(args.output_dir, name))


if __name__ == "__main__":
    main()
