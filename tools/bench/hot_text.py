#!/usr/bin/env python3
"""Writes the launcher's hot-code linker script from callgrind profiles of hand-offs.

    tools/bench/hot_text.py OUT.ld LAUNCHER LAUNCHER.map -- PROFILE...

LAUNCHER is the linked launcher the profiles were taken of and LAUNCHER.map the linker's map of that
link; PROFILE a callgrind output file written with --demangle=no. The input section of every function
that ran is put in one output section placed before .text: the pages a hand-off touches are then next
to each other, and the kernel's fault-around (it maps up to 64 KiB around each page fault of a file
mapping) no longer maps most of the cold code with them.

An input section is named by its file and section name: a function compiled with -ffunction-sections
has one of its own (.text.NAME); a member of OpenSSL's archives, compiled without, has one .text for
all its functions and goes whole. A name matches nothing once the code has changed, which costs only
the ordering, never the build; tools/bench/order_hot_text.sh regenerates the script.
"""
import bisect
import re
import subprocess
import sys


def executed_functions(profile, binary_name):
    """Functions of the binary that ran, from a callgrind file (names are compressed as (id) name)."""
    objects, functions, current, ran = {}, {}, None, set()
    with open(profile) as f:
        for line in f:
            m = re.match(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if not m:
                continue
            kind, index, name = m.groups()
            table = objects if kind in ("ob", "cob") else functions
            if name:
                table[index] = name
            if kind == "ob":
                current = objects[index]
            elif kind == "fn" and current is not None and current.endswith("/" + binary_name):
                ran.add(re.sub(r"'\d+$", "", functions[index]))  # 'N marks a recursion level
    return ran


def code_input_sections(map_file):
    """(start, end, file, section) of every non-empty input section of the output code sections."""
    sections, in_code, pending = [], False, None
    with open(map_file) as f:
        for line in f:
            line = line.rstrip("\n")
            if re.match(r"^\S", line):  # an output section (or another top-level line)
                in_code = line.split()[0] == ".text"
                pending = None
                continue
            if not in_code:
                continue
            parts = line.split()
            if len(parts) == 1 and line.startswith(" ."):  # a long section name, its figures follow
                pending = parts[0]
            elif len(parts) == 4 and line.startswith(" ."):
                pending = None
                name, addr, size, origin = parts
                if int(size, 16):
                    sections.append((int(addr, 16), int(addr, 16) + int(size, 16), origin, name))
            elif len(parts) == 3 and pending and parts[0].startswith("0x") and parts[1].startswith("0x"):
                addr, size, origin = parts
                if int(size, 16):
                    sections.append((int(addr, 16), int(addr, 16) + int(size, 16), origin, pending))
                pending = None
    return sorted(sections)


def pattern(origin, section):
    """The linker-script name of one input section: *archive.a:member.o(section) or *file.o(section)."""
    m = re.fullmatch(r"(.*)\((.*)\)", origin)
    if m:
        return f"*{m.group(1).rsplit('/', 1)[-1]}:{m.group(2)}({section})"
    return f"*{origin.rsplit('/', 1)[-1]}({section})"


def main(argv):
    if len(argv) < 6 or argv[4] != "--":
        sys.exit(__doc__)
    out, launcher, map_file, profiles = argv[1], argv[2], argv[3], argv[5:]
    ran = set()
    for p in profiles:
        ran |= executed_functions(p, launcher.rsplit("/", 1)[-1])
    symbols = subprocess.run(["nm", "--defined-only", launcher], capture_output=True, text=True,
                             check=True).stdout
    addresses = sorted({int(a, 16) for a, kind, name in (l.split() for l in symbols.splitlines()
                                                         if len(l.split()) == 3)
                        if kind in "tTwWiI" and name in ran})
    # The entry point runs before the profiler sees a function of the program.
    header = subprocess.run(["readelf", "-h", launcher], capture_output=True, text=True, check=True).stdout
    addresses.append(int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)", header).group(1), 16))
    if len(addresses) == 1:
        sys.exit("no function of the launcher ran in the profiles: wrong binary or profile?")
    sections = code_input_sections(map_file)
    starts = [s[0] for s in sections]
    hot = set()
    for a in addresses:
        i = bisect.bisect_right(starts, a) - 1
        if i >= 0 and a < sections[i][1]:
            hot.add(pattern(sections[i][2], sections[i][3]))
    with open(out, "w") as f:
        f.write("/* The code a hand-off runs, put at the head of .text (plugins/launcher/CMakeLists.txt).\n"
                "   Written by tools/bench/order_hot_text.sh; see tools/bench/hot_text.py. */\n")
        for p in sorted(hot):
            f.write(f"{p}\n")
    print(f"{out}: {len(hot)} input sections for {len(addresses)} functions that ran")


if __name__ == "__main__":
    main(sys.argv)
