#!/usr/bin/env python3
"""Fails when a source file includes a project header that its target does not depend on.

Every folder with a CMake target is a module; a file belongs to the deepest module folder that holds
it. A file compiled by a target may include headers of its own module and of the modules of the
targets it links (directly or through them); a header, or a source this configuration does not
compile, may include what the module's libraries may. So including a layer above, or a module that
is not declared as a dependency, fails the build instead of waiting to surface as a link error or a
cycle.

Usage: check_layering.py TARGETS_FILE SOURCE_ROOT
TARGETS_FILE has one line per target: name, source dir, type, sources (;), direct dependencies (;),
separated by tabs (written by cmake/TbLayering.cmake).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(targets_file, root):
    root = os.path.realpath(root)
    targets = {}
    with open(targets_file, encoding="utf-8") as f:
        for line in f:
            name, src_dir, kind, sources, deps = (line.rstrip("\n").split("\t") + [""] * 5)[:5]
            targets[name] = {
                "dir": os.path.realpath(src_dir),
                "kind": kind,
                "sources": [os.path.realpath(os.path.join(src_dir, s)) for s in sources.split(";") if s],
                "deps": [re.sub(r"^\$<LINK_ONLY:(.*)>$", r"\1", d) for d in deps.split(";") if d],
            }
    module_dirs = sorted({t["dir"] for t in targets.values()}, key=len, reverse=True)

    def module_of(path):
        for d in module_dirs:
            if path == d or path.startswith(d + os.sep):
                return d
        return None

    closure_cache = {}

    def allowed_modules(name):
        if name not in closure_cache:
            seen, todo = set(), [name]
            while todo:  # iterative: the graph's depth is not bounded by anything here
                t = todo.pop()
                if t in seen or t not in targets:
                    continue
                seen.add(t)
                todo.extend(targets[t]["deps"])
            closure_cache[name] = {targets[t]["dir"] for t in seen}
        return closure_cache[name]

    compiled_by = {}
    for name, t in targets.items():
        for s in t["sources"]:
            compiled_by.setdefault(s, []).append(name)
    libraries_of = {}
    for name, t in targets.items():
        if t["kind"] in ("STATIC_LIBRARY", "INTERFACE_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY"):
            libraries_of.setdefault(t["dir"], []).append(name)

    faults = []
    for d in {t["dir"] for t in targets.values()}:
        for folder, subdirs, files in os.walk(d):
            subdirs[:] = [s for s in subdirs if s not in ("fuzz_corpus", "build")]
            for file in files:
                if not file.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.realpath(os.path.join(folder, file))
                module = module_of(path)
                if module != d:
                    continue  # a nested module's file, checked with that module
                users = compiled_by.get(path)
                if users is None:
                    if not file.endswith(".h"):
                        continue  # compiled in another configuration (fuzzers, Windows), checked there
                    users = libraries_of.get(module, [])
                    if not users:
                        continue  # a folder of executables: their sources are checked
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target_path = os.path.realpath(os.path.join(root, m.group(1)))
                    if not os.path.isfile(target_path):
                        continue  # relative to the file, generated, or not the project's
                    included = module_of(target_path)
                    if included is None or included == module:
                        continue
                    allowed = set().union(*(allowed_modules(u) for u in users))
                    if included not in allowed:
                        line = text.count("\n", 0, m.start()) + 1
                        faults.append(f"{os.path.relpath(path, root)}:{line}: includes \"{m.group(1)}\", but "
                                      f"{' / '.join(sorted(users))} does not depend on "
                                      f"{os.path.relpath(included, root)}")
    for fault in sorted(faults):
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
