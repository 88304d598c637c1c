#!/usr/bin/env python3
"""What Windows reads of each shipped file, read back from the files themselves: the
version resource (product, version, description, file name) of the programs, the DLL and
the installer, and the application manifest of the two programs.

    resources_test.py <objcopy> <version> <file>...

A file whose name ends in -setup.exe (or is the installer given last) is checked for its
version resource only.
"""
import subprocess
import sys
import tempfile
import os

objcopy, version, *files = sys.argv[1:]
failures = []


def rsrc(path):
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "rsrc")
        subprocess.run([objcopy, "-O", "binary", "--only-section=.rsrc", path, out], check=True)
        with open(out, "rb") as f:
            return f.read()


def string_value(data, key):
    """The value of the StringFileInfo entry `key`, or None."""
    needle = key.encode("utf-16-le") + b"\0\0"
    at = data.find(needle)
    if at < 0:
        return None
    at += len(needle)
    while at % 4 and data[at:at + 2] == b"\0\0":  # padding to a 32-bit boundary
        at += 2
    end = at
    while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


for path in files:
    name = os.path.basename(path)
    try:
        data = rsrc(path)
    except subprocess.CalledProcessError:
        failures.append(f"{name}: no resource section")
        continue
    installer = name.endswith("-setup.exe")
    expected = {"ProductName": "MolavestraViza", "ProductVersion": version, "FileVersion": version,
                "CompanyName": "Molavestra"}
    if not installer:
        expected["OriginalFilename"] = name
    for key, value in expected.items():
        got = string_value(data, key)
        if got != value:
            failures.append(f"{name}: {key} is {got!r}, expected {value!r}")
    description = string_value(data, "FileDescription") or ""
    if "MolavestraViza" not in description:
        failures.append(f"{name}: FileDescription {description!r} does not name the product")
    # The fixed part: the numeric version, 0.1.0.0 as two 32-bit words each.
    major, minor, patch = (int(p) for p in version.split("."))
    fixed = (0xFEEF04BD).to_bytes(4, "little")
    at = data.find(fixed)
    if at < 0:
        failures.append(f"{name}: no fixed version information")
    else:
        file_ms = int.from_bytes(data[at + 8:at + 12], "little")
        file_ls = int.from_bytes(data[at + 12:at + 16], "little")
        if (file_ms, file_ls) != ((major << 16) | minor, patch << 16):
            failures.append(f"{name}: numeric file version {file_ms:#x}.{file_ls:#x}")
    if name.endswith(".exe") and not installer:
        for text in ("PerMonitorV2", "true/pm", 'level="asInvoker"', "Microsoft.Windows.Common-Controls",
                     'version="6.0.0.0"', "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"):
            if text.encode() not in data:
                failures.append(f"{name}: manifest without {text}")

for failure in failures:
    print("FAIL", failure)
if failures:
    sys.exit(1)
print("resources ok:", ", ".join(os.path.basename(f) for f in files))
