#!/usr/bin/env python3
"""The arrows between the folders of the code point one way, as the
developer's guide draws them: every #include "a/b.h" of a source file is
checked against the order of its folder's layers. Prints each include that
points up or sideways and exits 1 when there is one."""
import argparse
import os
import re
import sys

# Layers from the bottom: a file may include its own layer and those below.
# Rooms on one line are beside each other and may not include each other.
LAYERS = [
    ["common", "platform"],
    ["agent/engine/base"],
    ["agent/engine/trust"],
    ["agent/engine/site"],
    ["agent/engine"],
    ["agent/engine/store"],
    ["agent/engine/pass"],
    ["agent/shell"],
    ["agent/app"],
    ["server/core"],
    ["server/stores"],
    ["server/host"],
]
# Beside the agent's layers and not below them: the server's.
SERVER = {"server/core", "server/stores", "server/host"}
# common and platform are one floor: the shared block of common sits on a
# platform seam, the text seam's posix side on common's code page tables.
FLOOR = {"common", "platform"}


def room(path):
    parts = path.split("/")
    if parts[0] in FLOOR:
        return parts[0]
    if parts[:2] == ["agent", "engine"]:
        if len(parts) > 3 and "agent/engine/" + parts[2] in {r for layer in LAYERS for r in layer}:
            return "agent/engine/" + parts[2]
        return "agent/engine"
    if len(parts) > 2 and "/".join(parts[:2]) in {r for layer in LAYERS for r in layer}:
        return "/".join(parts[:2])
    return None


def level(r):
    for i, layer in enumerate(LAYERS):
        if r in layer:
            return i
    return None


def allowed(src, dst):
    if src == dst or (src in FLOOR and dst in FLOOR):
        return True
    if dst in FLOOR:
        return True
    if (src in SERVER) != (dst in SERVER):
        return False  # the agent and the server share nothing above the floor
    return level(dst) < level(src)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repo", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    args = ap.parse_args()
    repo = os.path.abspath(args.repo)
    bad = []
    files = 0
    for top in ("common", "platform", "agent", "server"):
        for folder, _, names in os.walk(os.path.join(repo, top)):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), repo)
                src = room(path)
                if src is None:
                    continue
                files += 1
                with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                        if not m or "/" not in m.group(1):
                            continue
                        dst = room(m.group(1))
                        if dst is not None and not allowed(src, dst):
                            bad.append(f"{path}:{n}: {src} includes {m.group(1)} ({dst})")
    for line in bad:
        print(line)
    print(f"{files} files, {len(bad)} includes against the layers")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
