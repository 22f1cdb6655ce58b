#!/usr/bin/env python3
"""Checks the include graph of the C++ core against its layers.

Layers, bottom up: the public headers of include/ (vantor/*.h, libvantor.h),
then src/base, src/spline, src/foundations, src/atomsurface,
src/moleculesurface, src/wrapper, src/dynamics, src/capi (the C interface, libvantor_c.h).  A file may include headers of its own layer
and of the layers below it, always by a path from include/ or src/ (never a
relative path), and a public header includes only public headers.
Prints each offending include and exits 1 when there is one.
"""
from __future__ import annotations

import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
order = ["base", "spline", "foundations", "atomsurface", "moleculesurface", "wrapper", "dynamics", "capi"]
# Where each public header stands: the layer whose sources implement it.
public_layer = {"Vantor_Error.h": "base", "Vantor_Spline.h": "spline", "Vantor_UnitConversion.h": "foundations",
                "Vantor_General.h": "foundations", "Vantor_PotentialData.h": "wrapper",
                "Vantor_Wrapper.h": "wrapper", "libvantor.h": "wrapper", "libvantor_c.h": "capi"}
top_level = ("libvantor.h", "libvantor_c.h")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(target: str) -> str | None:
    if target.startswith("vantor/") or target in top_level:
        return public_layer.get(pathlib.PurePath(target).name)
    head = target.split("/", 1)[0]
    return head if head in order else None


faults = []
for path in sorted([*root.glob("include/**/*.h"), *root.glob("src/**/*.[ch]*")]):
    rel = path.relative_to(root)
    is_public = rel.parts[0] == "include"
    own = public_layer.get(path.name) if is_public else rel.parts[1]
    for target in include.findall(path.read_text()):
        where = layer_of(target)
        if ".." in target or where is None:
            faults.append(f"{rel}: \"{target}\" is not named from include/ or src/")
        elif is_public and not (target.startswith("vantor/") or target in top_level):
            faults.append(f"{rel}: public header includes the private \"{target}\"")
        elif order.index(where) > order.index(own):
            faults.append(f"{rel} ({own}) includes \"{target}\" of the higher layer {where}")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
