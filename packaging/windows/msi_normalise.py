#!/usr/bin/python3
"""Makes a wixl-built MSI a function of its contents: sets the package code (the summary information's
revision number, which wixl draws at random) and the creation and last-saved times (which it takes
from the clock) in place.

  msi_normalise.py MSI PACKAGE_CODE EPOCH

PACKAGE_CODE is a GUID derived from everything the package holds (scripts/package.sh), EPOCH the time
to record, in seconds since 1970 (SOURCE_DATE_EPOCH). The stream keeps its size, so nothing else in
the file moves.
"""
import re
import struct
import sys

import olefile

STREAM = "\x05SummaryInformation"
VT_LPSTR, VT_FILETIME = 30, 64
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13


def main():
    path, code, epoch = sys.argv[1], sys.argv[2].upper(), int(sys.argv[3])
    if not re.fullmatch(r"[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}", code):
        sys.exit(f"msi_normalise: not a GUID: {code}")
    filetime = (epoch + 11644473600) * 10**7  # 100 ns units since 1601
    ole = olefile.OleFileIO(path, write_mode=True)
    data = bytearray(ole.openstream(STREAM).read())
    (section,) = struct.unpack_from("<I", data, 44)  # the one section's offset, after its FMTID
    _, count = struct.unpack_from("<II", data, section)
    seen = set()
    for i in range(count):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * i)
        at = section + offset
        (vt,) = struct.unpack_from("<I", data, at)
        if pid == PID_REVNUMBER and vt == VT_LPSTR:
            (size,) = struct.unpack_from("<I", data, at + 4)
            text = ("{" + code + "}").encode("ascii") + b"\0"
            if size != len(text):
                sys.exit(f"msi_normalise: revision number of {size} bytes, expected {len(text)}")
            data[at + 8:at + 8 + size] = text
            seen.add(pid)
        elif pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and vt == VT_FILETIME:
            struct.pack_into("<Q", data, at + 4, filetime)
            seen.add(pid)
    if seen != {PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM}:
        sys.exit(f"msi_normalise: {path}: summary information lacks {sorted({9, 12, 13} - seen)}")
    ole.write_stream(STREAM, bytes(data))
    ole.close()


if __name__ == "__main__":
    main()
