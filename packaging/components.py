#!/usr/bin/env python3
"""What a deliverable carries from other projects, found from its build, and what follows from it.

  components.py scan BUILD_DIR TARGET -o SCAN.json
      Links TARGET once more with a link map (into a scratch file) and reads, from the build itself:
      the headers every object of TARGET was compiled with (ninja's dependency log), the archive
      members and start files the linker took in (the map), and the shared libraries the result loads
      (its import table). Each such file is traced to the Debian package that installed it, and each
      package to its source package and exact version. A source package without an entry in LICENCES
      below fails the scan: a new component needs its licence written down before it ships.
  components.py static-built-using SCAN.json
      The .deb's Static-Built-Using field: every source package whose code is compiled or linked in.
  components.py spdx SCAN.json FILE [--contains SCAN.json FILE] -o OUT.spdx.json
      An SPDX 2.3 document for the deliverable FILE (and a file it contains, e.g. the exe in the MSI).
  components.py notices SCAN.json PROJECT_NOTICE -o OUT.txt
      The licence notices to ship beside a binary: the project's notice, then each component's
      copyright file as its Debian package installs it, then the full texts of the common licences
      those files refer to.
  components.py check-copyright SCAN.json DEBIAN_COPYRIGHT
      Fails when a component compiled or linked in has no stanza in the Debian copyright file.

Dates come from SOURCE_DATE_EPOCH, so that the same build gives the same documents.
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import uuid

# Source package -> (component name, SPDX licence expression, marker that the Debian copyright file
# of the .deb must hold for it). The licences are those of the parts that reach a binary.
LICENCES = {
    "openssl": ("OpenSSL", "Apache-2.0", "Comment: OpenSSL"),
    "gcc-12": ("GCC runtime libraries (libstdc++, libgcc)",
               "GPL-3.0-or-later WITH GCC-exception-3.1", "Comment: GCC runtime"),
    "gcc-mingw-w64": ("GCC runtime libraries for mingw-w64 (libstdc++, libgcc)",
                      "GPL-3.0-or-later WITH GCC-exception-3.1", "Comment: GCC runtime"),
    "mingw-w64": ("mingw-w64 runtime (CRT, winpthreads, import libraries, headers)",
                  "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-mingw-w64-public-domain", "Comment: mingw-w64"),
    "fmtlib": ("{fmt}", "MIT", "Comment: fmt"),
    "nlohmann-json3": ("JSON for Modern C++ (nlohmann-json)", "MIT", "Comment: nlohmann-json"),
    "glibc": ("GNU C Library", "LGPL-2.1-or-later", None),
    "linux": ("Linux kernel user-space API headers", "GPL-2.0-only WITH Linux-syscall-note", None),
}
# Source packages whose parts in the deliverable are no component of their own, and why.
NOT_SHIPPED = {
    # The C library is loaded from the system (the .deb's Depends). What a link takes from its
    # development package statically, the start files and libc_nonshared.a, is what every dynamically
    # linked program carries, under the library's own exception; its headers give declarations.
    "glibc": "the system's C library, loaded at run time (Depends)",
    # Constants and structure layouts of the kernel interface, used through the C library's headers.
    "linux": "kernel interface headers: declarations only",
}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw).stdout


def epoch():
    return int(os.environ.get("SOURCE_DATE_EPOCH", "0"))


def iso_time():
    return datetime.datetime.fromtimestamp(epoch(), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(rf"^{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    return ""


def link_inputs(build, target):
    """Objects and archives the linker takes in for target, and the target's own file name."""
    commands = run(["ninja", "-C", build, "-t", "commands", target]).splitlines()
    link = commands[-1]
    objects = [m.group(1) for c in commands[:-1] for m in [re.search(r" -o (\S+\.o(?:bj)?) ", c)] if m]
    out = re.search(r" -o (\S+) ", link).group(1)
    with tempfile.TemporaryDirectory() as tmp:
        exe = out.endswith(".exe")
        scratch, map_file = os.path.join(tmp, "out.exe" if exe else "out"), os.path.join(tmp, "link.map")
        relink = link.replace(f" -o {out} ", f" -o {shlex.quote(scratch)} -Wl,-Map={shlex.quote(map_file)} ", 1)
        subprocess.run(relink, shell=True, check=True, cwd=build, capture_output=True)
        with open(map_file, encoding="utf-8", errors="replace") as f:
            text = f.read()
        # An exe imports only the DLLs of Windows itself (checked by the Windows tests): nothing shipped.
        imports = "" if exe else run(["objdump", "-p", scratch])
    used = set()
    head, _, rest = text.partition("Linker script and memory map")
    for m in re.finditer(r"^(/\S+?\.a)\(", head, re.M):  # archive members taken in
        used.add(os.path.normpath(m.group(1)))
    for m in re.finditer(r"^LOAD (/\S+\.o(?:bj)?)$", rest, re.M):  # start files
        used.add(os.path.normpath(m.group(1)))
    dynamic = set(re.findall(r"^\s+NEEDED\s+(\S+)$", imports, re.M))
    return objects, used, dynamic, out


def headers(build, objects):
    deps = run(["ninja", "-C", build, "-t", "deps"] + objects)
    found = set()
    for line in deps.splitlines():
        if line.startswith("    "):
            path = line.strip()
            if not os.path.isabs(path):
                path = os.path.join(build, path)
            found.add(os.path.normpath(path))
    return found


def to_system_path(build, path):
    """Files the build copied from the system (the cross build's header-only libraries) map back."""
    for var, name in (("TB_FMT_INCLUDE", "fmt"), ("TB_NLOHMANN_JSON_INCLUDE", "nlohmann_json")):
        copy = os.path.join(build, "third_party", name, "include") + "/"
        if path.startswith(copy):
            return os.path.join(cache_value(build, var) or "/usr/include", path[len(copy):])
    return path


def owners(paths):
    """Debian package of each system file; the ones no package owns are returned apart. One query for
    all: dpkg-query reads its whole database at each start. A file is looked up by its name, its real
    path and, as the database may record either side of the merged /usr, with and without /usr."""
    candidates = {}
    for path in sorted(paths):
        names = [path, os.path.realpath(path)]
        for name in list(names):
            if name.startswith("/usr/"):
                names.append(name[4:])
            else:
                names.append("/usr" + name)
        candidates[path] = list(dict.fromkeys(names))
    every = sorted({name for names in candidates.values() for name in names})
    result = subprocess.run(["dpkg-query", "-S", "--"] + every, text=True, capture_output=True)
    found = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        pkgs, _, name = line.partition(": ")
        found[name] = pkgs.split(",")[0].split(":")[0].strip()
    owned, unowned = {}, []
    for path, names in candidates.items():
        pkg = next((found[n] for n in names if n in found), None)
        if pkg:
            owned.setdefault(pkg, set()).add(path)
        else:
            unowned.append(path)
    return owned, unowned


def package_info(pkg):
    fields = run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${source:Package}\t${source:Version}", pkg])
    name, version, source, source_version = fields.split("\t")
    return {"name": name, "version": version, "source": source, "source_version": source_version}


def cmd_scan(args):
    build = os.path.abspath(args.build)
    source_dir = cache_value(build, "CMAKE_HOME_DIRECTORY")
    objects, linked, dynamic, out = link_inputs(build, args.target)
    compiled = headers(build, objects)
    system = {}
    for kind, paths in (("header", compiled), ("static", linked)):
        for p in paths:
            p = to_system_path(build, p)
            if p.startswith(build + "/") or (source_dir and p.startswith(source_dir + "/")):
                continue  # the project's own
            system.setdefault(p, set()).add(kind)
    libdirs = ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64"]
    for lib in dynamic:
        for d in libdirs:
            if os.path.exists(os.path.join(d, lib)):
                system.setdefault(os.path.join(d, lib), set()).add("dynamic")
                break
        # DLLs of Windows itself are not on this machine, nor shipped: the system's own.
    owned, unowned = owners(system)
    if unowned:
        sys.exit(f"components: files of no Debian package went into {args.target}: {unowned}")
    components = {}
    for pkg, paths in owned.items():
        info = package_info(pkg)
        kinds = set().union(*(system[p] for p in paths))
        comp = components.setdefault(info["source"], {"source": info["source"],
                                                      "source_version": info["source_version"],
                                                      "packages": [], "linkage": set()})
        if comp["source_version"] != info["source_version"]:
            sys.exit(f"components: {info['source']} in two versions ({comp['source_version']}, {info['source_version']})")
        comp["packages"].append({"name": info["name"], "version": info["version"], "files": len(paths)})
        comp["linkage"] |= kinds
    result = []
    for source in sorted(components):
        comp = components[source]
        if source not in LICENCES:
            sys.exit(f"components: {source} {comp['source_version']} is compiled or linked into {args.target}, "
                     "and its licence is not known: add it to LICENCES in packaging/components.py")
        name, licence, _ = LICENCES[source]
        linkage = "static" if "static" in comp["linkage"] else ("dynamic" if "dynamic" in comp["linkage"] else "header")
        if source in NOT_SHIPPED:
            linkage = "dynamic" if "dynamic" in comp["linkage"] else "declarations"
        packages = sorted(comp["packages"], key=lambda p: p["name"])
        # The version a reader knows the component by: its binary packages' (a source package of
        # Debian's cross compilers has a version of its own, e.g. gcc-mingw-w64 25.2 builds GCC 12.2.0).
        result.append({"component": name, "source": source, "version": comp["source_version"],
                       "upstream_version": packages[0]["version"],
                       "licence": licence, "linkage": linkage, "shipped": source not in NOT_SHIPPED,
                       "note": NOT_SHIPPED.get(source, ""),
                       "packages": packages})
    doc = {"target": args.target, "binary": os.path.basename(out), "components": result}
    with open(args.o, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, sort_keys=True)
        f.write("\n")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def cmd_static_built_using(args):
    scan = load(args.scan)
    print(", ".join(f"{c['source']} (= {c['version']})" for c in scan["components"] if c["shipped"]))


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def cmd_spdx(args):
    name = os.path.basename(args.file)
    digest = sha256(args.file)
    packages, relationships, refs = [], [], set()
    top = spdx_id("Deliverable-" + name)

    def deliverable(ref, path, summary):
        packages.append({"SPDXID": ref, "name": os.path.basename(path), "versionInfo": args.version,
                         "supplier": f"Organization: {args.vendor}", "downloadLocation": "NOASSERTION",
                         "filesAnalyzed": False, "primaryPackagePurpose": "APPLICATION",
                         "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(path)}],
                         "licenseConcluded": "LicenseRef-PairDesk", "licenseDeclared": "LicenseRef-PairDesk",
                         "copyrightText": args.copyright, "summary": summary})

    deliverable(top, args.file, "the deliverable")
    relationships.append({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                          "relatedSpdxElement": top})
    carriers = [(top, load(args.scan))]
    if args.contains:
        inner = spdx_id("Deliverable-" + os.path.basename(args.contains[1]))
        deliverable(inner, args.contains[1], "carried inside " + name)
        relationships.append({"spdxElementId": top, "relationshipType": "CONTAINS", "relatedSpdxElement": inner})
        carriers = [(inner, load(args.contains[0]))]
    for carrier, scan in carriers:
        for c in scan["components"]:
            ref = spdx_id(f"{c['source']}-{c['version']}")
            if ref not in refs:
                refs.add(ref)
                packages.append({
                    "SPDXID": ref, "name": c["component"], "versionInfo": c["upstream_version"],
                    "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                    "primaryPackagePurpose": "LIBRARY",
                    "licenseConcluded": c["licence"], "licenseDeclared": c["licence"],
                    "copyrightText": "NOASSERTION",
                    "sourceInfo": "Debian source package {} {}, built from the binary packages {}".format(
                        c["source"], c["version"], ", ".join(f"{p['name']} {p['version']}" for p in c["packages"])),
                    "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                      "referenceLocator": f"pkg:deb/debian/{c['source']}@{c['version']}?arch=source"}],
                    "comment": c["note"] or {"static": "linked in statically", "header": "compiled in (headers)",
                                             "dynamic": "loaded at run time"}[c["linkage"]],
                })
            # "A STATIC_LINK B": A links B in statically; "A BUILD_DEPENDENCY_OF B": A was needed to build B.
            if c["linkage"] == "declarations":
                relationships.append({"spdxElementId": ref, "relationshipType": "BUILD_DEPENDENCY_OF",
                                      "relatedSpdxElement": carrier})
            else:
                kind = {"static": "STATIC_LINK", "dynamic": "DYNAMIC_LINK"}.get(c["linkage"], "CONTAINS")
                relationships.append({"spdxElementId": carrier, "relationshipType": kind, "relatedSpdxElement": ref})
    namespace_id = uuid.uuid5(uuid.NAMESPACE_URL, f"tetherbridge-launcher/{name}/{digest}")
    doc = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{name} bill of materials",
        "documentNamespace": f"https://spdx.pairdesk.invalid/tetherbridge-launcher/{namespace_id}",
        "creationInfo": {"created": iso_time(), "creators": ["Tool: packaging/components.py",
                                                            f"Organization: {args.vendor}"]},
        "packages": packages, "relationships": relationships,
        "hasExtractedLicensingInfos": [
            {"licenseId": "LicenseRef-PairDesk", "name": "PairDesk licence",
             "extractedText": args.copyright + ". All rights reserved."},
            {"licenseId": "LicenseRef-mingw-w64-public-domain", "name": "mingw-w64 public domain parts",
             "extractedText": "Parts of the mingw-w64 runtime are in the public domain; see the notices "
                              "shipped with the deliverable for every file's terms."}],
    }
    if not any(c["source"] == "mingw-w64" for _, s in carriers for c in s["components"]):
        doc["hasExtractedLicensingInfos"].pop()
    with open(args.o, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, sort_keys=True)
        f.write("\n")


def cmd_notices(args):
    scan = load(args.scan)
    with open(args.project_notice, encoding="utf-8") as f:
        out = [f.read().rstrip("\n"), ""]
    common = set()
    for c in scan["components"]:
        if not c["shipped"]:
            continue
        out += ["=" * 78, f"{c['component']} {c['upstream_version']} ({c['licence']})", "=" * 78, ""]
        for p in c["packages"]:
            path = f"/usr/share/doc/{p['name']}/copyright"
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            out += [f"From the copyright file of Debian's {p['name']} {p['version']}:", "", text.rstrip("\n"), ""]
            common |= set(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+[A-Za-z0-9+])", text))
            break  # one copyright file per source package: its binary packages share it
    for name in sorted(common):
        path = f"/usr/share/common-licenses/{name}"
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                out += ["=" * 78, f"{name} (referred to above)", "=" * 78, "", f.read().rstrip("\n"), ""]
    with open(args.o, "w", encoding="utf-8", newline="\r\n" if args.crlf else "\n") as f:
        f.write("\n".join(out) + "\n")


def cmd_check_copyright(args):
    scan = load(args.scan)
    with open(args.copyright, encoding="utf-8") as f:
        text = f.read()
    missing = [c["source"] for c in scan["components"]
               if c["shipped"] and LICENCES[c["source"]][2] and LICENCES[c["source"]][2] not in text]
    if missing:
        sys.exit(f"components: {args.copyright} has no stanza for {', '.join(missing)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("scan")
    p.add_argument("build")
    p.add_argument("target")
    p.add_argument("-o", required=True)
    p.set_defaults(func=cmd_scan)
    p = sub.add_parser("static-built-using")
    p.add_argument("scan")
    p.set_defaults(func=cmd_static_built_using)
    p = sub.add_parser("spdx")
    p.add_argument("scan")
    p.add_argument("file")
    p.add_argument("--contains", nargs=2, metavar=("SCAN", "FILE"))
    p.add_argument("--version", required=True)
    p.add_argument("--vendor", required=True)
    p.add_argument("--copyright", required=True)
    p.add_argument("-o", required=True)
    p.set_defaults(func=cmd_spdx)
    p = sub.add_parser("notices")
    p.add_argument("scan")
    p.add_argument("project_notice")
    p.add_argument("--crlf", action="store_true")
    p.add_argument("-o", required=True)
    p.set_defaults(func=cmd_notices)
    p = sub.add_parser("check-copyright")
    p.add_argument("scan")
    p.add_argument("copyright")
    p.set_defaults(func=cmd_check_copyright)
    args = parser.parse_args()
    args.func(args)


if __name__ == "__main__":
    main()
