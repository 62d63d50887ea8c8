#!/usr/bin/env python3
"""Writes a wheel of one released program with the Python package:

    packaging/wheel.py --version V --tags T[,T...] --program FILE --manual FILE --out DIST

Inside: the program as a script (pip puts it on the environment's PATH) and
again in the package (corvalin/bin/), where the Python API finds it
whatever the install's layout; the package; the manual (corvalin/doc/, and
for a manual page share/man/man1/ too); the license. The same inputs give
the same bytes: every entry is stamped with SOURCE_DATE_EPOCH, in a fixed
order, with fixed permissions. Only the standard library is needed.
"""

import argparse
import base64
import hashlib
import os
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def metadata(version):
    """The core metadata: name, version, what it needs, and the README's
    opening as the description."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read().split("\n## ", 1)[0]
    return "\n".join([
        "Metadata-Version: 2.1",
        "Name: corvalin",
        f"Version: {version}",
        "Summary: Radiance RGBE (.hdr) to 32-bit float TIFF converter, with a Python API for one picture or thousands",
        "Home-page: https://corvalin.example.org/",
        "Author: Quen Varlowby",
        "Author-email: quen@corvalin.example.org",
        "License: MIT",
        "Classifier: License :: OSI Approved :: MIT License",
        "Classifier: Programming Language :: Python :: 3",
        "Classifier: Topic :: Multimedia :: Graphics :: Graphics Conversion",
        "Requires-Python: >=3.9",
        "Provides-Extra: numpy",
        'Requires-Dist: numpy; extra == "numpy"',
        "Description-Content-Type: text/markdown",
        "",
        readme,
    ])


def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", required=True)
    parser.add_argument("--tags", required=True, help="platform tags, joined by commas")
    parser.add_argument("--program", required=True)
    parser.add_argument("--manual", required=True, help="a manual page (corvalin.1) or a text (.txt)")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    version = args.version.replace("-", "_")
    platforms = args.tags.split(",")
    exe = "corvalin.exe" if args.program.endswith(".exe") else "corvalin"
    data = f"corvalin-{version}.data"
    info = f"corvalin-{version}.dist-info"

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    files = []  # (name in the wheel, bytes, executable)
    package = os.path.join(ROOT, "python", "corvalin")
    for name in sorted(os.listdir(package)):
        if name.endswith(".py") or name == "py.typed":
            files.append((f"corvalin/{name}", read(os.path.join(package, name)), False))
    program = read(args.program)
    files.append((f"corvalin/bin/{exe}", program, True))
    manual = read(args.manual)
    files.append((f"corvalin/doc/{os.path.basename(args.manual)}", manual, False))
    if args.manual.endswith(".1"):
        files.append((f"{data}/data/share/man/man1/corvalin.1", manual, False))
    files.append((f"{data}/scripts/{exe}", program, True))
    files.append((f"{info}/LICENSE", read(os.path.join(ROOT, "LICENSE")), False))
    files.append((f"{info}/METADATA", metadata(args.version).encode("utf-8"), False))
    wheel = ["Wheel-Version: 1.0", "Generator: corvalin packaging/wheel.py", "Root-Is-Purelib: false"]
    wheel += [f"Tag: py3-none-{p}" for p in platforms]
    files.append((f"{info}/WHEEL", ("\n".join(wheel) + "\n").encode("ascii"), False))
    record = "".join(f"{name},{digest(body)},{len(body)}\n" for name, body, _ in files) + f"{info}/RECORD,,\n"
    files.append((f"{info}/RECORD", record.encode("utf-8"), False))

    # Zip keeps times from 1980 on, in local time without a zone: UTC here.
    stamp = time.gmtime(max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800))[:6]
    out = os.path.join(args.out, f"corvalin-{version}-py3-none-{'.'.join(platforms)}.whl")
    with zipfile.ZipFile(out, "w") as whl:
        for name, body, executable in files:
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix: the permissions below count
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            whl.writestr(entry, body, compresslevel=9)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
