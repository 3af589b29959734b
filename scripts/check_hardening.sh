#!/usr/bin/env bash
# Checks that the packaged launcher carries the exploit mitigations of cmake/TbHardening.cmake, on the
# deliverables themselves (as a distributor's security team would) and on the compile lines that made
# them. Fails naming every item that is missing.
#   scripts/check_hardening.sh linux DEB
#     hardening-check (devscripts) on the .deb's /usr/bin/tetherbridge-launcher: PIE, stack protector,
#     fortified functions, read-only relocations and immediate binding all "yes"; lintian reports none
#     of its hardening tags on the .deb; and the release preset's compile lines (configured, not built,
#     in build/check-hardening-release) carry every flag of the hardened build, the launcher's link
#     line -pie, -z relro and -z now.
#   scripts/check_hardening.sh windows EXE
#     the PE header asks for ASLR with high entropy and DEP (and keeps the relocations ASLR needs), the
#     exe imports system DLLs only (libssp linked in), and its code calls the stack protector and the
#     fortified functions.
# Cheap by design: it reads packages that are already built (CI passes the ones
# scripts/check_reproducible.sh made) and only configures the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
usage() { echo "usage: scripts/check_hardening.sh linux DEB | windows EXE" >&2; exit 2; }
(($# == 2)) || usage
what=$1 file=$2
[ -f "$file" ] || { echo "check_hardening: no such file: $file" >&2; exit 2; }

missing=()
miss() { missing+=("$*"); echo "MISSING: $*"; }
work=$(mktemp -d /tmp/tb-hardening.XXXXXX)
trap 'rm -rf "$work"' EXIT

check_linux() {
  local deb=$1
  scripts/setup.sh devscripts lintian dpkg-dev
  dpkg-deb -x "$deb" "$work/root"
  local bin=$work/root/usr/bin/tetherbridge-launcher
  [ -f "$bin" ] || { miss "the .deb has no /usr/bin/tetherbridge-launcher"; return; }

  echo "--- hardening-check on the .deb's /usr/bin/tetherbridge-launcher"
  # Its exit status also counts the items it cannot read reliably from a binary that links OpenSSL
  # statically (see docs/packaging.md): the lines are read instead.
  hardening-check "$bin" >"$work/report" 2>&1 || true
  cat "$work/report"
  local item
  for item in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
    "Read-only relocations" "Immediate binding"; do
    grep -Eq "^ $item: yes" "$work/report" || miss "hardening-check: $item is not yes"
  done

  echo "--- lintian's hardening tags on the .deb"
  lintian --display-info --tags hardening-no-pie,hardening-no-relro,hardening-no-bindnow,hardening-no-fortify-functions \
    "$deb" >"$work/lintian" 2>&1 || true
  if grep -Eo 'hardening-no-[a-z-]+' "$work/lintian" >"$work/tags"; then
    cat "$work/lintian"
    while read -r tag; do miss "lintian: $tag"; done < <(sort -u "$work/tags")
  else
    echo "none"
  fi

  echo "--- the release preset's compile and link lines"
  local build=$root/build/check-hardening-release
  cmake --preset release -B "$build" >"$work/configure" 2>&1 || { cat "$work/configure"; miss "the release preset does not configure"; return; }
  (cd "$build" && ninja -t commands plugins/launcher/tetherbridge-launcher) >"$work/launcher-commands"
  /usr/bin/python3 - "$build/compile_commands.json" "$work/launcher-commands" "$root" >"$work/flags" <<'PY' || true
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
root = sys.argv[3].rstrip("/") + "/"
problems = {}
def note(what, source):
    problems.setdefault(what, []).append(source)
required = ["-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection=full", "-Wformat",
            "-Werror=format-security", "-fPIE"]
for e in entries:
    source = e["file"][len(root):] if e["file"].startswith(root) else e["file"]
    args = shlex.split(e["command"]) if "command" in e else e["arguments"]
    for flag in required:
        if flag not in args:
            note(f"compile line without {flag}", source)
    # The last word on a setting wins: a later -fno-stack-protector or weaker level would undo it.
    protectors = [a for a in args if a.startswith(("-fstack-protector", "-fno-stack-protector"))]
    if protectors and protectors[-1] != "-fstack-protector-strong":
        note(f"compile line whose stack protector ends as {protectors[-1]}", source)
    fortify = [a for a in args if a.startswith(("-D_FORTIFY_SOURCE", "-U_FORTIFY_SOURCE"))]
    if not fortify or fortify[-1] != "-D_FORTIFY_SOURCE=3":
        note(f"compile line without -D_FORTIFY_SOURCE=3 in force ({fortify[-1] if fortify else 'none'})", source)
    levels = [a for a in args if a.startswith("-O")]
    if not levels or levels[-1] in ("-O0", "-O"):
        note("compile line without optimisation (fortified calls need it)", source)
link = open(sys.argv[2]).read().strip().splitlines()[-1]
link_args = shlex.split(link.replace(": && ", "", 1))
for flag in ["-pie", "-Wl,-z,relro", "-Wl,-z,now"]:
    if flag not in link_args:
        note(f"launcher link line without {flag}", "tetherbridge-launcher")
print(f"{len(entries)} compile lines read")
for what, sources in problems.items():
    print(f"PROBLEM {what}: {len(sources)} files, e.g. {', '.join(sources[:3])}")
PY
  cat "$work/flags"
  grep -q 'compile lines read' "$work/flags" || miss "the compile lines could not be read"
  while read -r line; do miss "${line#PROBLEM }"; done < <(grep '^PROBLEM ' "$work/flags")
}

check_windows() {
  local exe=$1
  scripts/setup.sh binutils-mingw-w64-x86-64 python3-pefile
  echo "--- PE header and imports of $(basename "$exe")"
  /usr/bin/python3 - "$exe" >"$work/pe" <<'PY' || true
import sys, pefile
pe = pefile.PE(sys.argv[1])
flags = pe.OPTIONAL_HEADER.DllCharacteristics
for name, bit in [("DYNAMIC_BASE", 0x0040), ("HIGH_ENTROPY_VA", 0x0020), ("NX_COMPAT", 0x0100)]:
    print(f"{name}: {'yes' if flags & bit else 'no'}")
# Without its base relocations the loader cannot move the image: ASLR asked for but not given.
reloc = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
print(f"base relocations: {'yes' if reloc.Size > 0 else 'no'} ({reloc.Size} bytes)")
for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    print(f"imports: {entry.dll.decode()}")
PY
  cat "$work/pe"
  local flag
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT "base relocations"; do
    grep -q "^$flag: yes" "$work/pe" || miss "PE header: $flag"
  done
  # The compiler runtimes (libssp for the stack protector among them) must be linked in, not imported.
  while read -r dll; do
    miss "imports a DLL that is not the system's: $dll"
  done < <(sed -n 's/^imports: //p' "$work/pe" | grep -Ei '^lib|ssp|pthread|stdc\+\+|gcc' || true)

  echo "--- calls to the stack protector and the fortified functions"
  x86_64-w64-mingw32-objdump -d --no-show-raw-insn "$exe" >"$work/disasm"
  local guard checked
  guard=$(grep -Ec 'call +[0-9a-f]+ <__stack_chk_fail>' "$work/disasm" || true)
  checked=$(grep -Eo 'call +[0-9a-f]+ <__[a-z]+_chk>' "$work/disasm" | grep -v stack_chk | sed 's/.*<//; s/>//' |
    sort | uniq -c | tr '\n' ' ' || true)
  echo "__stack_chk_fail called from $guard places; fortified calls: ${checked:-none}"
  if ! grep -q '<__stack_chk_fail>:' "$work/disasm"; then
    miss "no __stack_chk_fail in the exe (or no symbol table to find it by)"
  elif [ "$guard" -eq 0 ]; then
    miss "nothing calls __stack_chk_fail: no function is stack-protected"
  fi
  [ -n "$checked" ] || miss "no call to a fortified function (__memcpy_chk and the like)"
}

case $what in
  linux) check_linux "$file" ;;
  windows) check_windows "$file" ;;
  *) usage ;;
esac

if ((${#missing[@]})); then
  echo "check_hardening ($what): ${#missing[@]} missing:"
  printf '  - %s\n' "${missing[@]}"
  exit 1
fi
echo "check_hardening ($what): every mitigation present in $(basename "$file")"
