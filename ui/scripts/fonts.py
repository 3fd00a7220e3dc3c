"""Builds the interface's two fonts into the given folder:
- inter-latin-var.woff2: the Latin subset of Debian's Inter (fonts-inter) and OFL.txt, its licence;
- pellum.woff: the icon font, from the glyph drawings of glyphs.py.

    /usr/bin/python3 ui/scripts/fonts.py ui/public/fonts
"""
import os
import sys

from fontTools import subset
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glyphs  # noqa: E402

INTER = "/usr/share/fonts/opentype/inter/Inter-Regular.otf"
INTER_COPYRIGHT = "/usr/share/doc/fonts-inter/copyright"
# Basic Latin, Latin-1 and the punctuation, currency and arrow signs Latin text needs.
LATIN = ("U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,"
         "U+2000-206F,U+2074,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD")


def build_inter(out_dir):
    options = subset.Options()
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.hinting = False
    options.flavor = "woff2"
    font = TTFont(INTER)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=subset.parse_unicodes(LATIN))
    subsetter.subset(font)
    font.flavor = "woff2"
    font.save(os.path.join(out_dir, "inter-latin-var.woff2"))


def licence_text():
    """The copyright line and the SIL Open Font License 1.1 text of Debian's copyright file."""
    with open(INTER_COPYRIGHT, encoding="utf-8") as file:
        lines = file.read().split("\n")
    copyright_line = next(line.split(":", 1)[1].strip() for line in lines if line.startswith("Copyright:"))
    start = lines.index("License: OFL-1.1")
    body = []
    for line in lines[start + 1:]:
        if not line.startswith(" "):
            break
        body.append("" if line.strip() == "." else line[1:])
    return f"Copyright {copyright_line}\n\nThis Font Software is licensed under the SIL Open Font License, Version 1.1.\n\n" + "\n".join(body) + "\n"


def signed_area(points):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1])) / 2


def outline(shape):
    pen = TTGlyphPen(None)
    for points, hole in shape:
        font_points = [(round(100 + x * 50), round(750 - y * 50)) for x, y in points]
        # TrueType fills clockwise contours; holes run the other way.
        clockwise = signed_area(font_points) < 0
        if clockwise == hole:
            font_points.reverse()
        pen.moveTo(font_points[0])
        for point in font_points[1:]:
            pen.lineTo(point)
        pen.closePath()
    return pen.glyph()


def build_pellum(out_dir):
    names = [".notdef", "uni0020"] + list(glyphs.CODE_POINTS)
    builder = FontBuilder(1000, isTTF=True)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({0x20: "uni0020", **{code: name for name, code in glyphs.CODE_POINTS.items()}})
    empty = TTGlyphPen(None).glyph()
    builder.setupGlyf({".notdef": empty, "uni0020": empty, **{name: outline(glyphs.GLYPHS[name]) for name in glyphs.CODE_POINTS}})
    builder.setupHorizontalMetrics({name: (1000, 0) for name in names})
    builder.setupHorizontalHeader(ascent=850, descent=-150)
    builder.setupNameTable({"familyName": "pellum", "styleName": "Regular", "uniqueFontIdentifier": "pellum-icons",
                            "fullName": "pellum", "psName": "pellum-Regular", "version": "Version 1.0"})
    builder.setupOS2(sTypoAscender=850, sTypoDescender=-150, usWinAscent=850, usWinDescent=150)
    builder.setupPost()
    font = builder.font
    font.flavor = "woff"
    font.save(os.path.join(out_dir, "pellum.woff"))


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    build_inter(out_dir)
    with open(os.path.join(out_dir, "OFL.txt"), "w", encoding="utf-8") as file:
        file.write(licence_text())
    build_pellum(out_dir)


if __name__ == "__main__":
    main()
