#!/usr/bin/env python3
"""Draws docs/fp4_scale_layout.svg: where the E4M3 block scales of an FP4
weight matrix lie, in tiles of 128 rows x 4 scales.

    python3 docs/fp4_scale_layout.py            writes the picture
    python3 docs/fp4_scale_layout.py --check    fails when the picture differs

Plain Python, no packages.  Before it draws, the script checks that the
placement it draws (tile by tile, line by line) gives the same byte offset as
the formula, for every scale of the matrix drawn.
"""
import sys
from pathlib import Path

OUT = Path(__file__).resolve().parent / "fp4_scale_layout.svg"

N, K = 200, 256                 # the matrix drawn: 200 rows, so the second row of tiles is partly padding
BLOCKS = K // 16                # scales per row
TILES_ACROSS = K // 64
TILE_ROWS = (N + 127) // 128
GROUP_COLOURS = ["#8dd3c7", "#ffffb3", "#bebada", "#fb8072"]  # rows 0-31, 32-63, 64-95, 96-127 of a tile


def scale_offset(j: int, i: int) -> int:
    """Byte offset of the scale of block i of row j."""
    return ((j // 128) * (K // 64) + i // 4) * 512 + (j % 32) * 16 + ((j % 128) // 32) * 4 + i % 4


def drawn_offset(j: int, i: int) -> int:
    """The same offset, read off the picture: tile number, then line and
    column inside the tile."""
    tile = (j // 128) * TILES_ACROSS + i // 4
    line = j % 32
    column = ((j % 128) // 32) * 4 + i % 4
    return tile * 512 + line * 16 + column


def check_layout() -> None:
    seen = set()
    for j in range(TILE_ROWS * 128):
        for i in range(BLOCKS):
            o = scale_offset(j, i)
            assert o == drawn_offset(j, i), (j, i)
            seen.add(o)
    # Every byte of the scale data belongs to exactly one (row, block).
    assert seen == set(range(TILE_ROWS * TILES_ACROSS * 512))


def text(x, y, s, size=12, anchor="start", weight="normal", fill="#222"):
    return (f'<text x="{x}" y="{y}" font-size="{size}" text-anchor="{anchor}" font-weight="{weight}" '
            f'fill="{fill}">{s}</text>')


def rect(x, y, w, h, fill, stroke="#555", width=0.5, extra=""):
    return f'<rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{fill}" stroke="{stroke}" stroke-width="{width}"{extra}/>'


def matrix_panel(x0: int, y0: int) -> list:
    """Left: the scale matrix, rows down, blocks across, cut into tiles."""
    cw, band = 22, 26            # one block column; one band of 32 rows
    out = [text(x0, y0 - 34, f"The scales of a matrix of N = {N} rows, K = {K}", 14, weight="bold"),
           text(x0, y0 - 16, f"one E4M3 byte per block of 16 weights: {BLOCKS} per row", 12)]
    for T in range(TILE_ROWS):
        for g in range(4):
            y = y0 + (T * 4 + g) * band
            first = T * 128 + g * 32
            for sub in range(4):  # 8 rows each, so that the padding starts where it does
                padding = first + 8 * sub >= N
                for i in range(BLOCKS):
                    out.append(rect(x0 + i * cw, y + sub * band / 4, cw, band / 4,
                                    "#eeeeee" if padding else GROUP_COLOURS[g], "none", 0))
            for i in range(BLOCKS):
                out.append(rect(x0 + i * cw, y, cw, band, "none"))
            out.append(text(x0 - 6, y + band / 2 + 4, f"rows {first}-{first + 31}", 10, "end"))
        for C in range(TILES_ACROSS):
            tx, ty = x0 + C * 4 * cw, y0 + T * 4 * band
            out.append(rect(tx, ty, 4 * cw, 4 * band, "none", "#000", 2))
            out.append(f'<circle cx="{tx + 2 * cw}" cy="{ty + 2 * band}" r="15" fill="white" stroke="#000"/>')
            out.append(text(tx + 2 * cw, ty + 2 * band + 5, str(T * TILES_ACROSS + C), 15, "middle", "bold"))
    for i in range(BLOCKS):
        out.append(text(x0 + i * cw + cw / 2, y0 - 4, str(i), 9, "middle"))
    bottom = y0 + TILE_ROWS * 4 * band
    out.append(text(x0, bottom + 20, "circled: the tile's number in memory, 512 bytes each,", 11))
    out.append(text(x0, bottom + 35, "tile-row by tile-row (0 1 2 3, then 4 5 6 7)", 11))
    out.append(text(x0, bottom + 50, f"grey: rows {N}-255, padding (never read, but present)", 11))
    return out


def tile_panel(x0: int, y0: int) -> list:
    """Right: the 512 bytes of one tile as 32 lines of 16 bytes."""
    cw, ch = 34, 14
    out = [text(x0, y0 - 34, "Inside a tile: 32 lines of 16 bytes", 14, weight="bold"),
           text(x0, y0 - 16, "cell j,i: the scale of row 128 T + j, block 4 C + i, of tile (T, C)", 12)]
    for line in range(32):
        for column in range(16):
            g, b = column // 4, column % 4
            r = g * 32 + line
            x, y = x0 + column * cw, y0 + line * ch
            out.append(rect(x, y, cw, ch, GROUP_COLOURS[g]))
            out.append(text(x + cw / 2, y + ch - 3.5, f"{r},{b}", 8.5, "middle"))
        out.append(text(x0 - 5, y0 + line * ch + ch - 3.5, str(line * 16), 8.5, "end", fill="#666"))
    for g in range(4):
        out.append(rect(x0 + g * 4 * cw, y0, 4 * cw, 32 * ch, "none", "#000", 1.5))
        out.append(text(x0 + (g * 4 + 2) * cw, y0 - 3, f"rows {g * 32}-{g * 32 + 31}", 9, "middle"))
    return out


def picture() -> str:
    width, height = 1100, 600
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans, Arial, sans-serif">',
             rect(0, 0, width, height, "white", "none", 0)]
    parts += matrix_panel(90, 70)
    parts += tile_panel(500, 70)
    formula = ("byte of the scale of block i of row j = ((j div 128) * (K / 64) + i div 4) * 512"
               " + (j mod 32) * 16 + ((j mod 128) div 32) * 4 + i mod 4")
    parts.append(text(40, 560, formula, 13, weight="bold"))
    parts.append(text(40, 580, f"scale bytes of the matrix: ceil(N / 128) * (K / 64) * 512 = "
                               f"{TILE_ROWS * TILES_ACROSS * 512} here", 12))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main() -> int:
    check_layout()
    svg = picture()
    if "--check" in sys.argv[1:]:
        if not OUT.exists() or OUT.read_text() != svg:
            print(f"{OUT} is not what {Path(__file__).name} draws; run it to redraw", file=sys.stderr)
            return 1
        return 0
    OUT.write_text(svg)
    print(f"wrote {OUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
