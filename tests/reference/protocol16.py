#!/usr/bin/env python3
"""Reference codec of the big-endian wire dialect (every protocol byte but 1), standard library only.

It is written from the format tables, independently of the C++ code, so that the C++ writer and
reader are checked against something other than each other. Values use the JSON model of
protocol18.py (see there); random values come from its generator.

Choices where writer and reader used to disagree, the same in the C++ code:
  - an empty array of dictionaries carries the header 00 00 (Object keys and values);
  - a header's custom type is the type of every custom value, code 0 included (no per-value byte);
  - Object arrays of n >= 2 dimensions are 'y' levels whose level above the last names 'z', each
    last level being a count and typed values; a dictionary header announces them as n - 1 'y'
    and 'z';
  - array values of a dictionary are level bodies (byte arrays too, not the 'x' form);
  - 'x' inside a typed array, custom or null dictionary keys and null value types are refused;
  - counts, lengths and custom payloads over 32767 are refused; negative ones are malformed;
  - nested arrays must agree in type and shape.

Command line (one item per line on stdin, one result per line on stdout):
  encode          JSON value -> hex of the value with its code ("ERROR ..." when it cannot be written)
  decode          hex -> JSON list of every value in it ("ERROR ..." when malformed)
  gen SEED COUNT  COUNT random values: "hex<TAB>json" per line
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import codec_cli  # noqa: E402
import protocol18  # noqa: E402  (random values and the value model)
from codec_cli import DecodeError, EncodeError  # noqa: E402

MAX_DEPTH = 64
MAX_COUNT = 32767

PRIMITIVE = {"b": ">B", "o": ">B", "k": ">h", "i": ">i", "l": ">q", "f": ">I", "d": ">Q"}
WIDTH = {"b": 1, "o": 1, "k": 2, "i": 4, "l": 8, "f": 4, "d": 8}
KEY_TYPES = set("bokilfdshDz")
VALUE_TYPES = KEY_TYPES | {"c"}


# ---------------------------------------------------------------- writer

def count16(n):
    if n < 0 or n > MAX_COUNT:
        raise EncodeError("count %d out of range" % n)
    return struct.pack(">h", n)


def enc_payload(v, depth):
    """Untyped payload of a value without dimensions."""
    t = v["t"]
    if t == "*":
        return b"*"
    if t in PRIMITIVE:
        x = v["v"]
        if t == "o":
            x = 1 if x else 0
        return struct.pack(PRIMITIVE[t], x)
    if t == "s":
        b = v["v"].encode("utf-8", "surrogatepass")
        if len(b) > MAX_COUNT:
            raise EncodeError("string too long")
        return count16(len(b)) + b
    if t == "c":
        payload = bytes.fromhex(v["v"])
        return count16(len(payload)) + payload
    if t == "h":
        return enc_hashtable(v, depth)
    if t == "D":
        return enc_dict_header(v) + enc_dict_body(v, depth)
    raise EncodeError("unsupported type " + t)


def enc_hashtable(v, depth):
    out = bytearray(count16(len(v["v"])))
    for k, val in v["v"]:
        out += enc(k, True, depth + 1)
        out += enc(val, True, depth + 1)
    return bytes(out)


def enc_dict_header(v):
    out = bytearray()
    levels = v["types"]
    for i, (kt, vt, dims) in enumerate(levels):
        if kt not in KEY_TYPES or vt not in VALUE_TYPES:
            raise EncodeError("type not declarable in a dictionary")
        out.append(0 if kt == "z" else ord(kt))
        if vt == "z":
            out += b"y" * max(dims - 1, 0)
            out.append(ord("z") if dims else 0)
        else:
            out += b"y" * dims + vt.encode()
        if vt != "D":
            break
    if levels[min(i, len(levels) - 1)][1] == "c":
        out.append(v.get("c", 0))
    return bytes(out)


def check_declared(value, t, dims, custom, what):
    if value["t"] != t or value.get("dims", 0) != dims:
        raise EncodeError(what + " does not match the dictionary's types")
    if t == "c" and value.get("c", 0) != custom:
        raise EncodeError(what + " has another custom type")


def enc_dict_body(v, depth):
    if depth > MAX_DEPTH:
        raise EncodeError("nested too deeply")
    kt, vt, vdims = v["types"][0]
    custom = v.get("c", 0)
    out = bytearray(count16(len(v["v"])))
    for k, val in v["v"]:
        if kt == "z":
            out += enc(k, True, depth + 1)
        else:
            check_declared(k, kt, 0, None, "key")
            out += enc_payload(k, depth + 1)
        if vt == "z" and vdims == 0:
            out += enc(val, True, depth + 1)
            continue
        check_declared(val, vt, vdims, custom, "value")
        if vdims:
            out += enc_level(val["v"], vt, val.get("c", 0), vdims, 0, depth + 1)
        else:
            out += enc_payload(val, depth + 1)
    return bytes(out)


def enc_level(items, t, custom, dims, level, depth):
    """One level body: count, element code, contents."""
    if depth > MAX_DEPTH:
        raise EncodeError("nested too deeply")
    out = bytearray(count16(len(items)))
    if level < dims - 1:
        out.append(ord("z") if t == "z" and level == dims - 2 else ord("y"))
        for sub in items:
            out += enc_level(sub, t, custom, dims, level + 1, depth + 1)
        return bytes(out)
    if t == "z":
        for e in items:
            out += enc(e, True, depth + 1)
        return bytes(out)
    if t not in VALUE_TYPES or t == "z":
        raise EncodeError("unsupported array type " + t)
    out.append(ord(t))
    if t == "c":
        out.append(custom)
    if t == "D":
        if not items:
            return bytes(out) + b"\x00\x00"
        first = items[0]
        for e in items[1:]:
            if e["types"] != first["types"] or e.get("c", 0) != first.get("c", 0):
                raise EncodeError("dictionary array elements differ in their types")
        out += enc_dict_header(first)
        for e in items:
            out += enc_dict_body(e, depth + 1)
        return bytes(out)
    for e in items:
        if t == "h":
            out += enc_hashtable(e, depth + 1)
        else:
            out += enc_payload(e, depth + 1)
    return bytes(out)


def enc(v, setType=True, depth=0):
    if depth > MAX_DEPTH:
        raise EncodeError("nested too deeply")
    t = v["t"]
    dims = v.get("dims", 0)
    if t == "*":
        return b"*"
    if dims == 0:
        head = b""
        if setType:
            head = t.encode() + (bytes([v["c"]]) if t == "c" else b"")
        return head + enc_payload(v, depth)
    if dims == 1 and t == "b":
        data = bytes(e["v"] for e in v["v"])
        return (b"x" if setType else b"") + struct.pack(">i", len(data)) + data
    head = (b"z" if t == "z" and dims == 1 else b"y") if setType else b""
    return head + enc_level(v["v"], t, v.get("c", 0), dims, 0, depth)


# ---------------------------------------------------------------- reader

def shape(v):
    """Type, custom type, dimensions and sizes of an array value."""
    sizes = []
    items = v["v"]
    for _ in range(v["dims"]):
        sizes.append(len(items))
        items = items[0] if items else []
    return (v["t"], v.get("c"), v["dims"], sizes)


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or n > self.left():
            raise DecodeError("data ends inside a value")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def byte(self):
        return self.take(1)[0]

    def count(self, min_bytes_each):
        n = struct.unpack(">h", self.take(2))[0]
        if n < 0:
            raise DecodeError("negative count")
        if n * min_bytes_each > self.left():
            raise DecodeError("count larger than the data")
        return n

    def pop(self, depth=0):
        return self.payload(self.byte(), depth)

    def custom(self, code):
        n = self.count(1)
        return {"t": "c", "c": code, "v": self.take(n).hex()}

    def string(self):
        return self.take(self.count(1)).decode("utf-8", "replace")

    def payload(self, code, depth):
        while code == 0:
            code = self.byte()
        if depth > MAX_DEPTH:
            raise DecodeError("nested too deeply")
        t = chr(code)
        if t == "*":
            return {"t": "*"}
        if t in PRIMITIVE:
            x = struct.unpack(PRIMITIVE[t], self.take(WIDTH[t]))[0]
            return {"t": t, "v": x != 0 if t == "o" else x}
        if t == "s":
            return {"t": "s", "v": self.string()}
        if t == "x":
            n = struct.unpack(">i", self.take(4))[0]
            if n < 0:
                raise DecodeError("negative count")
            return {"t": "b", "dims": 1, "v": [{"t": "b", "v": x} for x in self.take(n)]}
        if t == "c":
            return self.custom(self.byte())
        if t == "h":
            return self.hashtable(depth)
        if t == "D":
            return self.dictionaries(1, 0, depth)
        if t == "y":
            return self.level(depth + 1)
        if t == "z":
            return self.objects(depth)
        raise DecodeError("unsupported type code %d" % code)

    def hashtable(self, depth):
        n = self.count(2)
        entries = []
        for _ in range(n):
            k = self.pop(depth + 1)
            entries.append([k, self.pop(depth + 1)])
        return {"t": "h", "v": entries}

    def objects(self, depth):
        n = self.count(1)
        return {"t": "z", "dims": 1, "v": [self.pop(depth + 1) for _ in range(n)]}

    def level(self, depth):
        if depth > MAX_DEPTH:
            raise DecodeError("nested too deeply")
        n = self.count(0)
        e = chr(self.byte())
        if e == "y":
            if n * 3 > self.left():
                raise DecodeError("count larger than the data")
            if n == 0:
                return {"t": "*", "dims": 1, "v": []}
            subs = [self.level(depth + 1) for _ in range(n)]
            first = subs[0]
            for s in subs[1:]:
                if shape(s) != shape(first):
                    raise DecodeError("sub-arrays differ in type or shape")
            out = {"t": first["t"], "dims": first["dims"] + 1, "v": [s["v"] for s in subs]}
            if "c" in first:
                out["c"] = first["c"]
            return out
        if e in PRIMITIVE:
            if n * WIDTH[e] > self.left():
                raise DecodeError("count larger than the data")
            return {"t": e, "dims": 1, "v": [self.payload(code_of(e), depth) for _ in range(n)]}
        if e == "s":
            if n * 2 > self.left():
                raise DecodeError("count larger than the data")
            return {"t": "s", "dims": 1, "v": [{"t": "s", "v": self.string()} for _ in range(n)]}
        if e == "h":
            if n * 2 > self.left():
                raise DecodeError("count larger than the data")
            return {"t": "h", "dims": 1, "v": [self.hashtable(depth) for _ in range(n)]}
        if e == "c":
            c = self.byte()
            if n * 2 > self.left():
                raise DecodeError("count larger than the data")
            return {"t": "c", "dims": 1, "c": c, "v": [self.custom(c) for _ in range(n)]}
        if e == "D":
            return self.dictionaries(n, 1, depth)
        if e == "z":
            if n * 2 > self.left():
                raise DecodeError("count larger than the data")
            rows = [self.objects(depth)["v"] for _ in range(n)]
            if any(len(r) != len(rows[0]) for r in rows):
                raise DecodeError("sub-arrays differ in type or shape")
            return {"t": "z", "dims": 2, "v": rows}
        raise DecodeError("unsupported type")

    def header(self):
        levels = []
        while True:
            if len(levels) > MAX_DEPTH:
                raise DecodeError("nested too deeply")
            k = self.byte()
            v = self.byte()
            arrays = 0
            while v == ord("y"):
                arrays += 1
                if arrays > MAX_DEPTH:
                    raise DecodeError("nested too deeply")
                v = self.byte()
            kt = "z" if k == 0 else chr(k)
            vt = "z" if v == 0 else chr(v)
            if kt not in KEY_TYPES or vt not in VALUE_TYPES or (v == 0 and arrays):
                raise DecodeError("bad dictionary header")
            levels.append([kt, vt, arrays + 1 if v == ord("z") else arrays])
            if vt != "D":
                break
        custom = self.byte() if levels[-1][1] == "c" else 0
        return levels, custom

    def dictionaries(self, n, dims, depth):
        levels, custom = self.header()
        if n * 2 > self.left():
            raise DecodeError("count larger than the data")
        bodies = [self.dict_body(levels, custom, depth + 1) for _ in range(n)]
        if dims == 0:
            return bodies[0]
        return {"t": "D", "dims": 1, "v": bodies}

    def dict_body(self, levels, custom, depth):
        kt, vt, vdims = levels[0]
        n = self.count(2)
        entries = []
        for _ in range(n):
            k = self.pop(depth + 1) if kt == "z" else self.payload(code_of(kt), depth + 1)
            if vdims == 0:
                if vt == "z":
                    v = self.pop(depth + 1)
                elif vt == "c":
                    v = self.custom(custom if len(levels) == 1 else 0)
                else:
                    v = self.payload(code_of(vt), depth + 1)
            else:
                v = self.objects(depth + 1) if vt == "z" and vdims == 1 else self.level(depth + 1)
                if v["dims"] and not v["v"]:
                    v = {"t": vt, "dims": vdims, "v": []}
                    if vt == "c":
                        v["c"] = custom
                if v["t"] != vt or v["dims"] != vdims:
                    raise DecodeError("value does not match the dictionary's types")
            entries.append([k, v])
        return {"t": "D", "types": levels, "c": custom, "v": entries}


def code_of(t):
    return ord(t)


def decode_all(data):
    r = Reader(data)
    values = []
    while r.pos < len(data):
        values.append(r.pop())
    return values


# ---------------------------------------------------------------- command line

def main(argv):
    # Random values this dialect cannot carry are drawn again.
    return codec_cli.main(argv, __doc__, enc, decode_all, protocol18.rand_value, unwritable=EncodeError,
                          malformed=(struct.error, KeyError, IndexError))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
