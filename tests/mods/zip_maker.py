#!/usr/bin/env python3
"""Writes the ZIP archives of the installer tests: zip_maker.py OUT CASE.

Archives are made with zipfile, then some have single fields patched to
build the damaged forms (wrong CRC, encryption flag, ZIP64 counts, ...)."""
import io
import struct
import sys
import warnings
import zipfile

warnings.simplefilter("ignore")  # the duplicate-name cases are made on purpose

MANIFEST = '''format_version = 9
id = "zipped"
version = "{version}"
name = "Zipped"

[[target]]
game_id = "SLUS-00001"
'''


def manifest(version="1.0.0"):
    return MANIFEST.format(version=version)


def build(entries, comment=b""):
    """entries: (name, bytes, compress) with compress True for deflate."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, deflate in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
            z.writestr(info, data)
        z.comment = comment
    return bytearray(buf.getvalue())


def central(data, index=0):
    at = -1
    for _ in range(index + 1):
        at = data.index(b"PK\x01\x02", at + 1)
    return at


def end_record(data):
    return data.rindex(b"PK\x05\x06")


def main():
    out, case = sys.argv[1], sys.argv[2]
    good = [("manifest.toml", manifest().encode(), False),
            ("data/blob.bin", b"blob " * 1000, True),
            ("dir/", b"", False),
            ("sub\\file.txt", b"backslash", True)]
    if case == "good":
        data = build(good)
    elif case == "duplicate":
        data = build(good + [("data/blob.bin", b"second copy", False)])
    elif case == "duplicate_manifest":
        data = build(good + [("manifest.toml", manifest("2.0.0").encode(), False)])
    elif case == "file_and_folder":
        data = build(good + [("data/blob.bin/", b"", False)])
    elif case == "folder_twice":
        data = build(good + [("dir/", b"", False)])
    elif case == "comment":
        data = build(good, b"c" * 65535)
    elif case == "comment_too_far":
        data = build(good, b"c" * 65535) + b"x"
    elif case == "short":
        data = bytearray(b"PK" + b"\0" * 19)
    elif case == "empty":
        data = build([])
    elif case == "nested_manifest":
        data = build([("pkg/manifest.toml", manifest().encode(), False), ("manifest.toml/", b"", False)])
    elif case == "bad_crc":
        data = build(good)
        at = central(data) + 16
        data[at] ^= 0xFF
    elif case == "bad_deflate":
        data = build([("manifest.toml", manifest().encode(), True)])
        data[30 + len("manifest.toml")] = 0xFF  # final block of the reserved type 3
    elif case == "encrypted":
        data = build(good)
        data[central(data, 1) + 8] |= 1
    elif case == "method12":
        data = build(good)
        struct.pack_into("<H", data, central(data, 1) + 10, 12)
    elif case == "zip64_count":
        data = build(good)
        struct.pack_into("<H", data, end_record(data) + 10, 0xFFFF)
    elif case == "zip64_offset":
        data = build(good)
        struct.pack_into("<I", data, end_record(data) + 16, 0xFFFFFFFF)
    elif case in ("entries4096", "entries4097"):
        count = 4096 if case == "entries4096" else 4097
        data = build([("manifest.toml", manifest().encode(), False)] +
                     [("f/%d" % i, b"", False) for i in range(count - 1)])
    elif case == "too_large":
        data = build(good)
        struct.pack_into("<I", data, central(data, 0) + 24, 268435456)
    elif case == "exactly_limit":
        # Declared sizes add up to exactly 256 MiB; the manifest's size then
        # no longer matches, which fails only later, at extraction.
        data = build([("manifest.toml", manifest().encode(), False), ("pad", b"", False)])
        struct.pack_into("<I", data, central(data, 1) + 24, 268435456 - len(manifest()))
    elif case == "slash_version":
        data = build([("manifest.toml", manifest("1.0.0-a/b").encode(), False)])
    elif case == "unsafe":
        # zipfile cuts names at a NUL byte, so one is patched in afterwards.
        name = sys.argv[3].replace("<nul>", "Q")
        data = build([("manifest.toml", manifest().encode(), False), (name, b"x", False)])
        if "<nul>" in sys.argv[3]:
            data = bytearray(bytes(data).replace(name.encode(), sys.argv[3].replace("<nul>", "\0").encode()))
    elif case == "data_descriptor":
        data = build([("manifest.toml", manifest().encode(), True)])
        data[central(data) + 8] |= 8
    else:
        raise SystemExit("unknown case " + case)
    with open(out, "wb") as f:
        f.write(data)


main()
