#!/usr/bin/env python3
"""Checks that every #include between the project's rooms runs down the
layers below, never up or sideways to a room not listed, and prints the
rooms with their sizes and the arrows between them.

  tools/check-layers.py           check; exit 1 naming each include that breaks the layers
  tools/check-layers.py --table   also print each room's lines and the rooms it includes

A room is a top-level folder. ROOMS lists each room with the rooms it may
include: a room may include only rooms listed for it, and the listing is
itself checked to have no cycle, so no arrow can run back up.
"""
import os
import re
import subprocess
import sys

# room: the rooms it may include (lower rooms only).
ROOMS = {
    "errors": [],
    "host": [],
    "colour": ["host"],
    "settings": ["host"],
    "module": ["host", "colour", "settings"],
    "rgb": ["host", "colour"],
    "rgba_lut": ["host", "colour"],
    "picture": ["errors"],
    "describe": ["host"],
    "test_cases": ["host", "colour", "settings", "module", "module_runner"],
    "module_runner": ["errors", "host", "colour", "settings", "rgb", "picture", "describe"],
    "video": ["errors", "host", "colour", "picture", "rgb", "rgba_lut", "module_runner"],
    "frei0r": ["host", "colour", "settings", "module", "rgba_lut"],
    "web": ["host", "colour", "settings", "module", "rgba_lut", "describe"],
    # The settings page (HTML, CSS, ES modules): no C++ of its own; the
    # server (preview/) embeds it, the WebAssembly tree bundles it with web/.
    "page": [],
    "preview": ["errors", "host", "colour", "settings", "module", "rgb", "picture", "module_runner", "video",
                "describe"],
    "bench": ["host", "colour", "settings", "module", "rgb", "rgba_lut", "module_runner", "test_cases"],
    "tools": ["host", "colour", "settings", "module", "module_runner", "test_cases"],
    "fuzz": ["errors", "host", "colour", "settings", "module", "rgb", "picture", "module_runner", "video", "preview",
             "test_cases"],
}
# Tests may include any room; they are checked for nothing but existing includes.
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/', re.M)


def acyclic(rooms):
    state = {}

    def visit(room):
        if state.get(room) == 1:
            return False
        if state.get(room) == 2:
            return True
        state[room] = 1
        ok = all(visit(lower) for lower in rooms[room])
        state[room] = 2
        return ok

    return all(visit(room) for room in rooms)


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    files = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], check=True, capture_output=True,
                           text=True).stdout.split()
    faults = []
    if not acyclic(ROOMS):
        faults.append("the room table itself has a cycle")
    lines = {}
    arrows = {}
    for path in files:
        room = path.split("/", 1)[0]
        if room == "tests" or "/" not in path:
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        lines[room] = lines.get(room, 0) + text.count("\n")
        if room not in ROOMS:
            faults.append(f"{path}: room {room}/ is not in tools/check-layers.py's table")
            continue
        for target in INCLUDE.findall(text):
            if target == room or not os.path.isdir(target):
                continue
            arrows.setdefault(room, set()).add(target)
            if target not in ROOMS[room]:
                faults.append(f"{path}: includes {target}/, which {room}/ may not")
    if "--table" in sys.argv:
        floors = {}

        def floor(room):
            if room not in floors:
                floors[room] = 1 + max((floor(lower) for lower in ROOMS.get(room, [])), default=0)
            return floors[room]

        if acyclic(ROOMS):
            for room in sorted(lines, key=lambda r: (-floor(r), r)):
                print(f"floor {floor(room)}  {room + '/':15} {lines[room]:6} lines  -> "
                      f"{', '.join(sorted(arrows.get(room, []))) or '-'}")
    for fault in faults:
        print(f"check-layers: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
