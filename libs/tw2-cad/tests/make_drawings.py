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
from ezdxf import bbox, disassemble, path

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
manifest = []


def comparable_extents(msp):
    """ezdxf's bounding box of what the drawing shows: block references and
    dimensions taken apart, POINT entities left out (they draw nothing), and
    polylines by their centre line (stroke widths never count in an extent)."""
    ext = bbox.BoundingBox()
    for e in disassemble.recursive_decompose(msp):
        kind = e.dxftype()
        if kind == "POINT":
            continue
        if kind in ("LWPOLYLINE", "POLYLINE") and not (kind == "POLYLINE" and (e.is_poly_face_mesh or e.is_polygon_mesh)):
            ext.extend(path.make_path(e).flattening(1e-4))
        else:
            ext.extend(bbox.extents([e]))
    return ext


def save(name, doc, compare=True, fmt="asc"):
    path = os.path.join(out, name + ".dxf")
    doc.saveas(path, fmt=fmt)
    msp = doc.modelspace()
    if compare:
        ext = comparable_extents(msp)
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

doc, msp = new()
msp.add_linear_dim(base=(3, 2), p1=(0, 0), p2=(3, 0), dimstyle="EZDXF").render()
msp.add_aligned_dim(p1=(10, 0), p2=(14, 3), distance=1, dimstyle="EZDXF").render()
msp.add_radius_dim(center=(20, 0), radius=2, angle=45, dimstyle="EZDXF").render()
save("dimensions", doc, compare=False)  # their text has no extent ezdxf can measure without fonts

doc, msp = new()
msp.add_linear_dim(base=(3, 2), p1=(0, 0), p2=(3, 0), dimstyle="EZDXF",
                   override={"dimtxt": 0.0001}).render()
save("dimension_lines", doc)

doc, msp = new()
msp.add_lwpolyline([(0, 0), (10, 0), (10, 5)], dxfattribs={"const_width": 0.5})
msp.add_lwpolyline([(0, 10, 0.2, 0.2, 0), (5, 10, 0.2, 0.2, 1), (10, 10, 0.2, 0.2, 0)], format="xyseb")
msp.add_polyline2d([(20, 0), (25, 3), (30, 0)], dxfattribs={"default_start_width": 0.3, "default_end_width": 0.3})
save("wide_polylines", doc)

doc, msp = new()
msp.add_line((0, 0), (10, 0), dxfattribs={"linetype": "DASHED"})
msp.add_line((0, 1), (10, 1), dxfattribs={"linetype": "DASHDOT", "ltscale": 0.5})
msp.add_circle((5, 5), 2, dxfattribs={"linetype": "HIDDEN", "true_color": ezdxf.rgb2int((12, 200, 40))})
msp.add_line((0, 8), (10, 8), dxfattribs={"lineweight": 70, "color": 256})
save("linetypes_colours", doc)

doc, msp = new()
inner = doc.blocks.new("LEAF", base_point=(0.5, 0))
inner.add_line((0, 0), (1, 0))
inner.add_circle((1, 0), 0.25)
mid = doc.blocks.new("TWIG")
mid.add_blockref("LEAF", (0, 0), dxfattribs={"rotation": 90, "xscale": 2})
mid.add_blockref("LEAF", (3, 1), dxfattribs={"yscale": -1})
top = doc.blocks.new("BRANCH")
top.add_blockref("TWIG", (0, 0), dxfattribs={"xscale": 0.5, "yscale": 0.5, "rotation": 15})
top.add_blockref("TWIG", (5, 5))
msp.add_blockref("BRANCH", (100, 50), dxfattribs={"rotation": -30, "xscale": 3, "yscale": 3})
msp.add_blockref("BRANCH", (0, 0), dxfattribs={"extrusion": (0, 0, -1)})
save("nested_blocks", doc)

doc, msp = new()
msp.add_rational_spline([(0, 0), (2, 4), (6, -2), (8, 3)], weights=[1, 3, 0.5, 1], degree=3)
msp.add_spline(fit_points=[(10, 0), (12, 3), (15, -1), (18, 2)])
msp.add_ellipse((30, 0), major_axis=(3, 3), ratio=0.4, start_param=0.5, end_param=4)
msp.add_arc((40, 0), 3, 300, 60)
save("curves", doc)

doc, msp = new()
h = msp.add_hatch(color=2)
ep = h.paths.add_edge_path()
ep.add_line((0, 0), (10, 0))
ep.add_ellipse((10, 5), major_axis=(0, 5), ratio=0.5, start_angle=-90, end_angle=90)
ep.add_line((10, 10), (0, 10))
ep.add_spline(control_points=[(0, 10), (-3, 7), (-3, 3), (0, 0)], degree=3)
h2 = msp.add_hatch(color=4)
h2.set_pattern_fill("ANSI37", scale=0.3, angle=30)
h2.paths.add_polyline_path([(20, 0, 0), (30, 0, 1), (30, 10, 0), (20, 10, 0)], is_closed=True)
h2.paths.add_polyline_path([(23, 3), (27, 3), (27, 7), (23, 7)], is_closed=True)
save("hatch_edges", doc)

doc, msp = new()
msp.add_3dface([(0, 0, 0), (4, 0, 0), (4, 3, 2), (0, 3, 2)], dxfattribs={"invisible": 0b0101})
msp.add_solid([(10, 0), (14, 0), (10, 3)])
msp.add_trace([(20, 0), (24, 0), (20, 2), (24, 2)])
save("faces_traces", doc)

doc, msp = new()
pf = msp.add_polyface()
pf.append_face([(0, 0, 0), (4, 0, 0), (4, 4, 0), (0, 4, 0)])
pf.append_face([(4, 0, 0), (8, 0, 0), (8, 4, 0)])
pm = msp.add_polymesh(size=(3, 3))
for m in range(3):
    for n in range(3):
        pm.set_mesh_vertex((m, n), (20 + m * 2, n * 2, m * n))
mesh = msp.add_mesh()
with mesh.edit_data() as data:
    data.vertices = [(40, 0, 0), (44, 0, 0), (44, 4, 0), (40, 4, 1)]
    data.faces = [(0, 1, 2, 3)]
save("meshes", doc)

doc, msp = new()
msp.add_leader([(0, 0), (5, 5), (9, 5)], dxfattribs={"has_arrowhead": 0})
msp.add_line((0, -2), (9, -2))
save("leaders", doc)

doc, msp = new()
msp.add_mline([(0, 0), (10, 0), (10, 6)])
save("mlines", doc)

doc, msp = new()
msp.add_line((-5, -5), (15, 10))
msp.add_wipeout([(0, 0), (8, 0), (8, 4), (0, 4)])
save("wipeouts", doc)

doc, msp = new()
tag = doc.blocks.new("TAG")
tag.add_circle((0, 0), 1)
tag.add_attdef("NAME", (0, -2), dxfattribs={"height": 0.5})
ref = msp.add_blockref("TAG", (5, 5))
ref.add_auto_attribs({"NAME": "pump 7"})
msp.add_text("R%%d90 %%p0.1 \\U+00B5", dxfattribs={"height": 1, "style": "OpenSans"}).set_placement((0, 0))
msp.add_mtext("\\A1;{\\H2x;Big} \\fArial|b1;bold\\P\\LUnder\\l \\S1/2;", dxfattribs={"char_height": 0.8, "width": 10}).set_location((0, 20))
save("attributes_texts", doc, compare=False)

doc, msp = new()
for n in [(0, 0, -1), (1, 1, 1), (0.3, -0.2, 0.9)]:
    msp.add_circle((5, 2, 3), 1.5, dxfattribs={"extrusion": n})
    msp.add_arc((0, 0, 1), 2, 20, 250, dxfattribs={"extrusion": n})
    msp.add_lwpolyline([(0, 0), (3, 0, 0.4), (3, 2)], format="xyb", dxfattribs={"extrusion": n, "elevation": 2})
    msp.add_solid([(10, 0), (12, 0), (10, 2)], dxfattribs={"extrusion": n})
    msp.add_blockref("BOX", (7, -3, 1), dxfattribs={"extrusion": n, "rotation": 20})
box = doc.blocks.new("BOX")
box.add_lwpolyline([(0, 0), (2, 0), (2, 1), (0, 1)], close=True)
save("object_coordinates", doc)

with open(os.path.join(out, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
