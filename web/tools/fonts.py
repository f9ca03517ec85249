#!/usr/bin/python3
# Cuts the client's fonts (from the @fontsource packages in node_modules) in
# two: the characters the interface itself draws, fetched with the first
# render, and the rest of Latin, which the browser fetches only when a page
# holds one of them (unicode-range). Writes src/theme/fonts/*.woff2 and
# src/theme/fonts.css; both are committed, so the build needs no font tools.
#
#   /usr/bin/python3 web/tools/fonts.py     (Debian: python3-fonttools python3-brotli)
import os
from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

WEB = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NM = os.path.join(WEB, "node_modules")
# (family, file stem, weights, source). The interface draws three weights of
# Archivo at once: one variable face narrowed to them weighs much less than
# three static ones, and its instances are the static faces' outlines.
FACES = [
    ("Archivo", "archivo", (400, 600), os.path.join(NM, "@fontsource-variable", "archivo", "files", "archivo-latin-wght-normal.woff2")),
    ("Red Hat Mono", "red-hat-mono-400", 400, os.path.join(NM, "@fontsource", "red-hat-mono", "files", "red-hat-mono-latin-400-normal.woff2")),
    ("Red Hat Mono", "red-hat-mono-500", 500, os.path.join(NM, "@fontsource", "red-hat-mono", "files", "red-hat-mono-latin-500-normal.woff2")),
]
# ASCII and the punctuation the interface's own text uses.
CORE = set(range(0x00, 0x7F)) | {
    0x00A0, 0x00AB, 0x00B7, 0x00BB, 0x00D7, 0x00F7, 0x2009, 0x2013, 0x2014, 0x2018, 0x2019,
    0x201C, 0x201D, 0x2022, 0x2026, 0x2039, 0x203A, 0x2191, 0x2193, 0x2212, 0xFEFF, 0xFFFD,
}


def ranges(cps):
    out, cps = [], sorted(cps)
    start = prev = cps[0]
    for c in cps[1:] + [None]:
        if c is not None and c == prev + 1:
            prev = c
            continue
        out.append(f"U+{start:04X}" if start == prev else f"U+{start:04X}-{prev:04X}")
        if c is not None:
            start = prev = c
    return ", ".join(out)


def cut(src, dst, cps, weights):
    opts = subset.Options()
    opts.flavor = "woff2"
    # the features a browser applies by itself: the interface asks for no other
    # (tabular figures, fractions), so no glyph of theirs is ever drawn
    opts.layout_features = [f for f in opts.layout_features if f not in ("frac", "numr", "dnom")]
    opts.name_IDs = ["*"]
    opts.notdef_outline = True
    font = subset.load_font(src, opts)
    s = subset.Subsetter(opts)
    s.populate(unicodes=cps)
    s.subset(font)
    # narrowed after the cut: the instancer leaves glyph variations the subsetter cannot read
    if isinstance(weights, tuple):
        font = instancer.instantiateVariableFont(font, {"wght": weights})
    subset.save_font(font, dst, opts)


css = ["/* The client's own fonts, shipped with it: Archivo for the interface, Red Hat\n"
       "   Mono for code and terminals (Latin; other scripts fall back to system fonts).\n"
       "   Written by web/tools/fonts.py: each face in two files, the characters the\n"
       "   interface draws first and the rest of Latin, fetched only when shown. */\n"]
for family, stem, weights, src in FACES:
    have = set(TTFont(src).getBestCmap())
    parts = [("core", have & CORE), ("rest", have - CORE)]
    weight = f"{weights[0]} {weights[1]}" if isinstance(weights, tuple) else weights
    for part, cps in parts:
        name = f"{stem}-{part}.woff2"
        cut(src, os.path.join(WEB, "src", "theme", "fonts", name), cps, weights)
        css.append(
            "@font-face {\n"
            f'  font-family: "{family}";\n'
            "  font-style: normal;\n"
            f"  font-weight: {weight};\n"
            "  font-display: swap;\n"
            f'  src: url("./fonts/{name}") format("woff2");\n'
            f"  unicode-range: {ranges(cps)};\n"
            "}\n")
with open(os.path.join(WEB, "src", "theme", "fonts.css"), "w") as f:
    f.write("".join(css))
