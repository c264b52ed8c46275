#!/usr/bin/python3
"""Packs the web UI into the archive the server compiles in.

usage: scripts/make-ui-archive.py <ui-dir> <out.zip>

Scripts and style sheets under assets/ get their content hash in their name
(app.js -> app.<hash>.js) so browsers may cache them for a year; the
references in index.html are rewritten to match. The archive is the same
for the same input: names sorted, one fixed date, fixed modes, directory
entries included, every file deflated.
"""
import hashlib
import os
import re
import sys
import zipfile

FIXED_DATE = (2020, 1, 1, 0, 0, 0)


def entry(name, is_dir):
    info = zipfile.ZipInfo(name, FIXED_DATE)
    info.create_system = 3
    info.external_attr = ((0o40755 if is_dir else 0o100644) << 16) | (0x10 if is_dir else 0)
    info.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
    return info


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    src, out = argv[1], argv[2]
    files = {}
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for n in sorted(names):
            path = os.path.join(root, n)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, "rb") as f:
                files[rel] = f.read()
    if "index.html" not in files:
        sys.stderr.write("%s: no index.html at its root\n" % src)
        return 1
    renamed = {}
    for rel in list(files):
        m = re.fullmatch(r"(assets/.+)\.(js|css)", rel)
        if m:
            digest = hashlib.sha256(files[rel]).hexdigest()[:12]
            renamed[rel] = "%s.%s.%s" % (m.group(1), digest, m.group(2))
    index = files["index.html"].decode("utf-8")
    for old, new in renamed.items():
        index = index.replace('"/%s"' % old, '"/%s"' % new)
    files["index.html"] = index.encode("utf-8")
    for old, new in renamed.items():
        files[new] = files.pop(old)
    dirs = set()
    for rel in files:
        parts = rel.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]) + "/")
    tmp = out + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with zipfile.ZipFile(tmp, "w") as z:
        for name in sorted(list(files) + list(dirs)):
            if name in dirs:
                z.writestr(entry(name, True), b"")
            else:
                z.writestr(entry(name, False), files[name], compresslevel=9)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
