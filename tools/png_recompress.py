#!/usr/bin/env python3
"""Rewrites an 8-bit RGB PNG (as the program's own writer makes them, with
stored deflate blocks) with its image data compressed, every row kept at
filter 0; used for the golden pictures kept under tests/."""
import struct, sys, zlib

def chunks(data):
    at = 8
    while at + 12 <= len(data):
        n, = struct.unpack(">I", data[at:at + 4])
        yield data[at + 4:at + 8], data[at + 8:at + 8 + n]
        at += 12 + n

def main(src, dst):
    data = open(src, "rb").read()
    head, idat = None, b""
    for kind, body in chunks(data):
        if kind == b"IHDR": head = body
        elif kind == b"IDAT": idat += body
    raw = zlib.decompress(idat)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(dst, "wb").write(out)

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
