#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_multipart and fuzz_zip_entries."""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(data)


def part(disposition, content):
    return (b"--XyZ\r\nContent-Disposition: form-data; " + disposition +
            b"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + b"\r\n")


write("seeds_multipart", "paper", part(b'name="title"', "Đề 1".encode()) +
      part('name="pdf"; filename="Đề 1.PDF"'.encode(), b"%PDF-1.4\r\n--X") +
      part(b'name="resources"; filename="data/input.txt"', b"1 2 3") + b"--XyZ--\r\n")
write("seeds_multipart", "extended_name", part(b"name=\"f\"; filename*=UTF-8''b%E1%BA%A3ng.csv", b"a") +
      b"--XyZ--")
write("seeds_multipart", "truncated", part(b'name="submission"; filename="a.zip"', b"PK\x03\x04")[:-2])
write("seeds_multipart", "preamble", b"junk\r\n" + part(b'name="studentRkId"', b"42") + b"--XyZ--")


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in entries:
            z.writestr(name, content)
    return buf.getvalue()


write("seeds_zip", "plain", zip_bytes([("src/main.c", b"int main(){}"), ("src\\util.c", b"u"),
                                       ("../x", b"x"), (".git/config", b"c"), ("dir/", b"")]))
write("seeds_zip", "unicode", zip_bytes([("bài làm.py", b"print(1)" * 50)]))


def local(name, crc, comp, uncomp):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, comp, uncomp,
                       len(name), 0) + name


def central(name, crc, comp, uncomp, off):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, comp,
                       uncomp, len(name), 0, 0, 0, 0, 0, off) + name


def eocd(n, size, off):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, size, off, 0)


data = b"o" * 64
crc = zlib.crc32(data)
body = local(b"o", crc, len(data), len(data)) + data
cd = b"".join(central(b"o%d" % i, crc, len(data), len(data), 0) for i in range(8))
write("seeds_zip", "overlap", body + cd + eocd(8, len(cd), len(body)))
body = local(b"s", crc, len(data), 1 << 30) + data
cd = central(b"s", crc, len(data), 1 << 30, 0)
write("seeds_zip", "lying_size", body + cd + eocd(1, len(cd), len(body)))
write("seeds_zip", "not_zip", b"this is not a zip archive")
