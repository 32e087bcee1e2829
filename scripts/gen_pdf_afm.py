#!/usr/bin/env python3
"""Writes the Helvetica metrics the PDF writer measures text with.

The server never embeds fonts: a PDF names "Helvetica" and the viewer
supplies it. The writer only needs the glyph widths, and it writes them as
the /Widths of a font with /MacRomanEncoding. This script takes them from
the metric-compatible URW fonts (Debian's fonts-urw-base35) and writes one
AFM file per style:

  Helvetica.afm          from NimbusSans-Regular.afm
  Helvetica-Bold.afm     from NimbusSans-Bold.afm
  Helvetica-Oblique.afm  from NimbusSans-Italic.afm

Each character is re-encoded to its Mac OS Roman code by glyph name, so
that the code the writer puts into a content stream ("e acute" is 0x8E)
has the width of the glyph a viewer draws for it. Glyphs that Mac OS Roman
lacks are left out. The URW files give no ascender and descender; the
values of the font they stand in for are written instead.

The URW files are licensed under the AGPL-3 with a font exception; their
copyright notice is carried into every file written here. The files are
generated at build time and never kept in the repository.

Usage: gen_pdf_afm.py --urw-dir DIR --output-dir DIR
"""

import argparse
import os
import sys

ASCENDER = 718
DESCENDER = -207

STYLES = [
    ("Helvetica", "NimbusSans-Regular.afm", "Medium"),
    ("Helvetica-Bold", "NimbusSans-Bold.afm", "Bold"),
    ("Helvetica-Oblique", "NimbusSans-Italic.afm", "Medium"),
]

# Glyph names of Mac OS Roman, codes 32 to 255 (the PDF MacRomanEncoding
# names; 0xDB is the euro sign, as the writer converts it). Where fonts
# name a glyph differently, the alternatives follow the first name.
MAC_ROMAN = {
    0x20: "space", 0x21: "exclam", 0x22: "quotedbl", 0x23: "numbersign",
    0x24: "dollar", 0x25: "percent", 0x26: "ampersand", 0x27: "quotesingle",
    0x28: "parenleft", 0x29: "parenright", 0x2A: "asterisk", 0x2B: "plus",
    0x2C: "comma", 0x2D: "hyphen", 0x2E: "period", 0x2F: "slash",
    0x30: "zero", 0x31: "one", 0x32: "two", 0x33: "three", 0x34: "four",
    0x35: "five", 0x36: "six", 0x37: "seven", 0x38: "eight", 0x39: "nine",
    0x3A: "colon", 0x3B: "semicolon", 0x3C: "less", 0x3D: "equal",
    0x3E: "greater", 0x3F: "question", 0x40: "at",
    0x5B: "bracketleft", 0x5C: "backslash", 0x5D: "bracketright",
    0x5E: "asciicircum", 0x5F: "underscore", 0x60: "grave",
    0x7B: "braceleft", 0x7C: "bar", 0x7D: "braceright", 0x7E: "asciitilde",
    0x80: "Adieresis", 0x81: "Aring", 0x82: "Ccedilla", 0x83: "Eacute",
    0x84: "Ntilde", 0x85: "Odieresis", 0x86: "Udieresis", 0x87: "aacute",
    0x88: "agrave", 0x89: "acircumflex", 0x8A: "adieresis", 0x8B: "atilde",
    0x8C: "aring", 0x8D: "ccedilla", 0x8E: "eacute", 0x8F: "egrave",
    0x90: "ecircumflex", 0x91: "edieresis", 0x92: "iacute", 0x93: "igrave",
    0x94: "icircumflex", 0x95: "idieresis", 0x96: "ntilde", 0x97: "oacute",
    0x98: "ograve", 0x99: "ocircumflex", 0x9A: "odieresis", 0x9B: "otilde",
    0x9C: "uacute", 0x9D: "ugrave", 0x9E: "ucircumflex", 0x9F: "udieresis",
    0xA0: "dagger", 0xA1: "degree", 0xA2: "cent", 0xA3: "sterling",
    0xA4: "section", 0xA5: "bullet", 0xA6: "paragraph", 0xA7: "germandbls",
    0xA8: "registered", 0xA9: "copyright", 0xAA: "trademark", 0xAB: "acute",
    0xAC: "dieresis", 0xAD: "notequal", 0xAE: "AE", 0xAF: "Oslash",
    0xB0: "infinity", 0xB1: "plusminus", 0xB2: "lessequal",
    0xB3: "greaterequal", 0xB4: "yen", 0xB5: "mu uni00B5",
    0xB6: "partialdiff", 0xB7: "summation", 0xB8: "product", 0xB9: "pi",
    0xBA: "integral", 0xBB: "ordfeminine", 0xBC: "ordmasculine",
    0xBD: "Omega uni03A9", 0xBE: "ae", 0xBF: "oslash", 0xC0: "questiondown",
    0xC1: "exclamdown", 0xC2: "logicalnot", 0xC3: "radical", 0xC4: "florin",
    0xC5: "approxequal", 0xC6: "Delta uni2206", 0xC7: "guillemotleft",
    0xC8: "guillemotright", 0xC9: "ellipsis", 0xCA: "space uni00A0",
    0xCB: "Agrave", 0xCC: "Atilde", 0xCD: "Otilde", 0xCE: "OE", 0xCF: "oe",
    0xD0: "endash", 0xD1: "emdash", 0xD2: "quotedblleft",
    0xD3: "quotedblright", 0xD4: "quoteleft", 0xD5: "quoteright",
    0xD6: "divide", 0xD7: "lozenge", 0xD8: "ydieresis", 0xD9: "Ydieresis",
    0xDA: "fraction", 0xDB: "Euro currency", 0xDC: "guilsinglleft",
    0xDD: "guilsinglright", 0xDE: "fi", 0xDF: "fl", 0xE0: "daggerdbl",
    0xE1: "periodcentered", 0xE2: "quotesinglbase", 0xE3: "quotedblbase",
    0xE4: "perthousand", 0xE5: "Acircumflex", 0xE6: "Ecircumflex",
    0xE7: "Aacute", 0xE8: "Edieresis", 0xE9: "Egrave", 0xEA: "Iacute",
    0xEB: "Icircumflex", 0xEC: "Idieresis", 0xED: "Igrave", 0xEE: "Oacute",
    0xEF: "Ocircumflex", 0xF0: "apple", 0xF1: "Ograve", 0xF2: "Uacute",
    0xF3: "Ucircumflex", 0xF4: "Ugrave", 0xF5: "dotlessi", 0xF6: "circumflex",
    0xF7: "tilde", 0xF8: "macron", 0xF9: "breve", 0xFA: "dotaccent",
    0xFB: "ring", 0xFC: "cedilla", 0xFD: "hungarumlaut", 0xFE: "ogonek",
    0xFF: "caron",
}
for c in range(ord("A"), ord("Z") + 1):
    MAC_ROMAN[c] = chr(c)
    MAC_ROMAN[c + 32] = chr(c + 32)

# Codes whose glyph may be missing from a font without harm: the viewer
# has none to draw either.
OPTIONAL = {0xF0}

# Header keys copied from the URW file as they are.
COPIED_KEYS = ("ItalicAngle", "IsFixedPitch", "UnderlinePosition",
               "UnderlineThickness", "FontBBox", "CapHeight", "XHeight",
               "StdHW", "StdVW")


def read_urw(path):
    """The header lines by key, the notices, and the metrics by glyph name."""
    header, notices, glyphs = {}, [], {}
    in_metrics = False
    with open(path, encoding="latin-1") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            key = line.split(" ", 1)[0]
            if key == "StartCharMetrics":
                in_metrics = True
            elif key == "EndCharMetrics":
                in_metrics = False
            elif in_metrics and key == "C":
                fields = {}
                for part in line.split(";"):
                    words = part.split()
                    if len(words) >= 2:
                        fields[words[0]] = words[1:]
                glyphs[fields["N"][0]] = (int(fields["WX"][0]), fields.get("B"))
            elif not in_metrics and key in ("Comment", "Notice"):
                notices.append(line)
            elif not in_metrics and key:
                header[key] = line
    return header, notices, glyphs


def write_afm(name, weight, source, out_path):
    header, notices, glyphs = read_urw(source)
    lines = [
        "StartFontMetrics 2.0",
        "Comment Metrics of %s, made by gen_pdf_afm.py from %s"
        % (name, os.path.basename(source)),
        "Comment (fonts-urw-base35), re-encoded to Mac OS Roman by glyph name.",
        "Comment The source is licensed under the AGPL-3 with a font exception;",
        "Comment its notices follow.",
    ]
    for notice in notices:
        lines.append(notice if notice.startswith("Comment") else "Comment " + notice)
    lines += [
        "FontName " + name,
        "FullName " + name.replace("-", " "),
        "FamilyName Helvetica",
        "Weight " + weight,
    ]
    lines += [header[k] for k in COPIED_KEYS if k in header]
    lines += [
        "Ascender %d" % ASCENDER,
        "Descender %d" % DESCENDER,
        "EncodingScheme MacRomanEncoding",
    ]
    metrics = []
    for code in sorted(MAC_ROMAN):
        found = next((n for n in MAC_ROMAN[code].split() if n in glyphs), None)
        if found is None:
            if code in OPTIONAL:
                continue
            sys.exit("%s: no glyph for Mac OS Roman code 0x%02X (%s)"
                     % (source, code, MAC_ROMAN[code]))
        width, box = glyphs[found]
        text = "C %d ; WX %d ; N %s ;" % (code, width, found)
        if box:
            text += " B %s ;" % " ".join(box)
        metrics.append(text)
    lines.append("StartCharMetrics %d" % len(metrics))
    lines += metrics
    lines += ["EndCharMetrics", "EndFontMetrics"]
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="latin-1", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--urw-dir", default="/usr/share/fonts/type1/urw-base35")
    parser.add_argument("--output-dir", required=True)
    args = parser.parse_args()
    os.makedirs(args.output_dir, exist_ok=True)
    for name, source, weight in STYLES:
        path = os.path.join(args.urw_dir, source)
        if not os.path.exists(path):
            sys.exit("%s is missing: install fonts-urw-base35 (scripts/setup.sh)" % path)
        write_afm(name, weight, path, os.path.join(args.output_dir, name + ".afm"))


if __name__ == "__main__":
    main()
