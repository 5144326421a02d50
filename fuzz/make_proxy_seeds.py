#!/usr/bin/python3
"""Writes the seed inputs in seeds_proxy/: PROXY protocol version 2 headers
as a load balancer sends them (TCP over IPv4 and IPv6, an IPv4 client mapped
into IPv6, the LOCAL command of a health check, an unspecified family, extra
fields), each followed by the client's request, and a few broken ones.

Run from this directory: ./make_proxy_seeds.py
"""
import pathlib
import socket
import struct

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
REQUEST = b"GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n"


def header(command, family, block):
    return SIGNATURE + bytes([0x20 | command, family]) + struct.pack("!H", len(block)) + block


def v4(src, dst, sport, dport):
    return socket.inet_pton(socket.AF_INET, src) + socket.inet_pton(socket.AF_INET, dst) + \
        struct.pack("!HH", sport, dport)


def v6(src, dst, sport, dport):
    return socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) + \
        struct.pack("!HH", sport, dport)


def tlv(kind, value):
    return bytes([kind]) + struct.pack("!H", len(value)) + value


tcp4 = header(1, 0x11, v4("203.0.113.7", "10.0.0.2", 51234, 8080))
seeds = {
    "tcp4": tcp4 + REQUEST,
    "tcp6": header(1, 0x21, v6("2001:db8::7", "2001:db8::2", 443, 8080)) + REQUEST,
    "tcp6_mapped": header(1, 0x21, v6("::ffff:198.51.100.9", "::ffff:10.0.0.2", 40000, 8080)),
    "local": header(0, 0x00, b"") + REQUEST,
    "unspec": header(1, 0x00, b"") + REQUEST,
    "unix": header(1, 0x31, b"/run/lb.sock".ljust(108, b"\0") * 2) + REQUEST,
    "tlvs": header(1, 0x11, v4("192.0.2.1", "10.0.0.2", 1, 2) + tlv(0x02, b"school.example") +
                   tlv(0x05, b"x" * 64)) + REQUEST,
    "short_block": header(1, 0x11, b"\x01\x02\x03"),
    "version1": SIGNATURE + b"\x11\x11\x00\x0c" + v4("192.0.2.1", "10.0.0.2", 1, 2),
    "truncated": tcp4[:20],
    "plain_http": REQUEST,
}
out = pathlib.Path("seeds_proxy")
out.mkdir(exist_ok=True)
for name, data in seeds.items():
    (out / name).write_bytes(data)
