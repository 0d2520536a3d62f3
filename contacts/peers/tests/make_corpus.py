#!/usr/bin/python3
# Writes the seed corpus of the TXT decoder with Python's own property-list writer (a second
# implementation, so the codec test's byte comparison means something). ok-* decode to a spec,
# bad-* to the empty spec. Run from this folder; the files are committed.
import plistlib
import struct

def binary(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)

def xml(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_XML)

def cyclic_dict():
    # A dictionary whose one value is itself: object 0 = dict {key 1: value 0}, object 1 = "k".
    objects = bytes([0xD1, 0x01, 0x00]) + bytes([0x51]) + b"k"
    offsets = bytes([8, 11])
    table_at = 8 + len(objects)
    trailer = bytes(6) + bytes([1, 1]) + struct.pack(">QQQ", 2, 0, table_at)
    return b"bplist00" + objects + offsets + trailer

corpus = {
    "ok-binary-three-lines": binary("Anna Berg\n55\nsip.example.org"),
    "ok-binary-utf16-name": binary("Zoë Ångström\n7\nsip.example.org"),
    "ok-binary-name-only": binary("Anna Berg"),
    "ok-binary-255-bytes": binary("a" * 211),
    "ok-xml-three-lines": xml("Anna Berg\n55\nsip.example.org"),
    "bad-empty": b"",
    "bad-binary-dict": binary({"name": "Anna"}),
    "bad-xml-dict": xml({"name": "Anna"}),
    "bad-binary-array": binary(["Anna", "55", "S"]),
    "bad-binary-int": binary(55),
    "bad-binary-cyclic-dict": cyclic_dict(),
    "bad-binary-truncated": binary("Anna Berg\n55\nsip.example.org")[:-9],
    "bad-garbage": bytes(range(256))[7:200],
    "bad-xml-256-bytes": xml("b" * (256 - len(xml(""))))
}
assert len(corpus["ok-binary-255-bytes"]) == 255
assert len(corpus["bad-xml-256-bytes"]) == 256
for name, data in corpus.items():
    with open("corpus/" + name, "wb") as f:
        f.write(data)
