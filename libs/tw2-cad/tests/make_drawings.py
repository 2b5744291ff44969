"""Writes the DXF drawings the drawing tests read, with ezdxf's own facts.

Usage: make_drawings.py OUTDIR
Each line of OUTDIR/manifest.txt: name entity_count min_x min_y max_x max_y
(the extent is ezdxf's bounding box of the model space, "-" when the
drawing's extent is not comparable, e.g. it holds text).
"""
import math
import os
import sys

import ezdxf
from ezdxf import bbox

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
manifest = []


def save(name, doc, compare=True, fmt="asc"):
    path = os.path.join(out, name + ".dxf")
    doc.saveas(path, fmt=fmt)
    msp = doc.modelspace()
    if compare:
        ext = bbox.extents(msp)
        box = f"{ext.extmin.x!r} {ext.extmin.y!r} {ext.extmax.x!r} {ext.extmax.y!r}"
    else:
        box = "- - - -"
    manifest.append(f"{name} {len(msp)} {box}")


def new(version="R2018"):
    doc = ezdxf.new(version, setup=True)
    return doc, doc.modelspace()


doc, msp = new()
for i in range(20):
    msp.add_line((i, 0), (i * 2, 10 + i), dxfattribs={"color": i % 7 + 1})
save("lines", doc)

doc, msp = new()
msp.add_circle((5, 5), 3)
msp.add_circle((-4, 2, 7), 1.5)
msp.add_arc((0, 0), 2, 0, 90)
msp.add_arc((10, -5), 1, 180, 270)
save("circles_arcs", doc)

doc, msp = new()
msp.add_ellipse((0, 0), major_axis=(4, 0), ratio=0.5)
msp.add_ellipse((10, 0), major_axis=(0, 3), ratio=0.25, start_param=0, end_param=math.pi)
save("ellipses", doc)

doc, msp = new()
msp.add_spline([(0, 0), (2, 3), (5, -1), (8, 4), (10, 0)])
msp.add_open_spline([(0, 10), (3, 14), (6, 8), (9, 12)], degree=3)
save("splines", doc)

doc, msp = new()
msp.add_lwpolyline([(0, 0), (10, 0), (10, 5), (0, 5)], close=True)
msp.add_lwpolyline([(0, 10, 0, 0, 0), (4, 10, 0, 0, 0)], format="xyseb")
msp.add_polyline2d([(20, 0), (25, 0), (25, 5)], close=True)
msp.add_polyline3d([(30, 0, 0), (35, 2, 4), (40, 0, 8)])
save("polylines", doc)

doc, msp = new()
msp.add_solid([(0, 0), (4, 0), (0, 4), (4, 4)])
msp.add_3dface([(10, 0, 0), (14, 0, 0), (14, 3, 0), (10, 3, 0)])
save("solids_faces", doc)

doc, msp = new()
h = msp.add_hatch(color=3)
h.paths.add_polyline_path([(0, 0), (10, 0), (10, 10), (0, 10)], is_closed=True)
h2 = msp.add_hatch(color=5)
h2.set_pattern_fill("ANSI31", scale=0.5)
ep = h2.paths.add_edge_path()
ep.add_line((20, 0), (30, 0))
ep.add_arc((25, 0), 5, 0, 180)
h2.paths.add_polyline_path([(20, 0), (30, 0), (30, -6), (20, -6)], is_closed=True)
save("hatches", doc)

doc, msp = new()
blk = doc.blocks.new("CELL", base_point=(1, 1))
blk.add_line((1, 1), (3, 1))
blk.add_circle((2, 2), 0.5)
inner = doc.blocks.new("OUTER")
inner.add_blockref("CELL", (0, 0), dxfattribs={"rotation": 30})
inner.add_line((0, 0), (0, 5))
msp.add_blockref("CELL", (10, 10), dxfattribs={"xscale": 2, "yscale": 3})
msp.add_blockref("OUTER", (-10, 0), dxfattribs={"rotation": 45})
ref = msp.add_blockref("CELL", (30, 0))
ref.dxf.row_count = 3
ref.dxf.column_count = 4
ref.dxf.row_spacing = 2
ref.dxf.column_spacing = 3
save("blocks", doc)

doc, msp = new()
msp.add_text("Hello %%c25", dxfattribs={"height": 2.5}).set_placement((0, 0))
msp.add_mtext("Line one\\PLine {\\C1;two}", dxfattribs={"char_height": 1}).set_location((0, 10))
msp.add_line((0, -5), (20, -5))
save("texts", doc, compare=False)

doc, msp = new()
for i in range(10):
    msp.add_line((0, i), (10, i))
    msp.add_circle((20 + i, 0), 1)
msp.add_lwpolyline([(0, 20), (5, 25, 0.5), (10, 20)], format="xyb")
blk = doc.blocks.new("DOOR")
blk.add_arc((0, 0), 1, 0, 90)
blk.add_line((0, 0), (1, 0))
for i in range(5):
    msp.add_blockref("DOOR", (i * 3, -10))
save("whole_plan", doc)
save("whole_plan_binary", doc, fmt="bin")

doc, msp = new("R12")
msp.add_line((0, 0), (5, 5))
msp.add_circle((0, 0), 2)
save("old_r12", doc)

with open(os.path.join(out, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
