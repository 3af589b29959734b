#!/usr/bin/python3
# Checks the Windows exe's version resource and manifest, as Windows reads them (python3-pefile).
#   scripts/check_exe_resources.py EXE VERSION COMPANY PRODUCT DESCRIPTION [COPYRIGHT]
import sys, pefile
exe, version, vendor, product, description = sys.argv[1:6]
copyright_line = sys.argv[6] if len(sys.argv) > 6 else None
pe = pefile.PE(exe)
problems = []
fixed = pe.VS_FIXEDFILEINFO[0]
numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF]
if numbers != [int(n) for n in version.split(".")] + [0]:
    problems.append(f"fixed file version {numbers}, not {version}.0")
strings = {}
for info in pe.FileInfo[0]:
    for table in getattr(info, "StringTable", []):
        strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
for key, want in [("FileVersion", version), ("ProductVersion", version), ("CompanyName", vendor),
                  ("ProductName", product), ("FileDescription", description),
                  ("OriginalFilename", "tetherbridge-launcher.exe")] + \
                 ([("LegalCopyright", copyright_line)] if copyright_line else []):
    if strings.get(key) != want:
        problems.append(f"{key} is {strings.get(key)!r}, not {want!r}")
manifest = None
for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if rtype.id == 24:  # RT_MANIFEST
        for rid in rtype.directory.entries:
            if rid.id == 1:  # read by Windows when it starts the exe
                data = rid.directory.entries[0].data.struct
                manifest = pe.get_data(data.OffsetToData, data.Size).decode()
if manifest is None:
    problems.append("no manifest resource 1")
else:
    for needle in ['level="asInvoker"', 'uiAccess="false"', '<longPathAware', '>true</longPathAware>',
                   '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}', f'version="{version}.0"']:
        if needle not in manifest:
            problems.append(f"manifest lacks {needle}")
    for unwanted in ["requireAdministrator", "highestAvailable"]:
        if unwanted in manifest:
            problems.append(f"manifest asks for {unwanted}")
for p in problems:
    print("version resource/manifest:", p)
if not problems:
    print(f"version resource {version} ({strings['CompanyName']}, {strings['ProductName']}); manifest asInvoker, Windows 10/11, long paths")
sys.exit(1 if problems else 0)
