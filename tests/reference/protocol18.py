#!/usr/bin/env python3
"""Reference codec of the compact wire dialect (protocol byte 1), standard library only.

It is written from the format tables, independently of the C++ code, so that the C++ writer and
reader are checked against something other than each other.

Values are JSON objects:
  {"t": "*"}                                null
  {"t": "o", "v": true}                     bool
  {"t": "b"|"k"|"i"|"l", "v": 5}            byte, short, int, long
  {"t": "f"|"d", "v": 1065353216}           float / double as their IEEE bit pattern
  {"t": "s", "v": "text"}                   string
  {"t": "c", "c": 5, "v": "aabb"}           custom value: type code and payload in hex
  {"t": "h", "v": [[key, value], ...]}      hashtable in wire order
  {"t": "D", "types": [["b", "s", 0], ...], "c": 0, "v": [[key, value], ...]}
                                            dictionary: one [key type, value type, value
                                            dimensions] per level, the value custom type
  arrays: the element type in "t", "dims" >= 1, "c" for custom elements, "v" nested lists
          (dims deep) whose innermost entries are element values in the forms above.

Command line (one item per line on stdin, one result per line on stdout):
  encode          JSON value -> hex of the value with its code ("ERROR" when it cannot be written)
  decode          hex -> JSON of every value in it, as a JSON list ("ERROR" when malformed)
  gen SEED COUNT  COUNT random values: "hex<TAB>json" per line
"""

import json
import struct
import sys

import codec_cli
from codec_cli import DecodeError, EncodeError

MAX_DEPTH = 64

# Object type letter -> code of a single value and of a one-dimensional array.
CODE0 = {"*": 8, "o": 2, "b": 3, "k": 4, "i": 9, "l": 10, "f": 5, "d": 6, "s": 7,
         "h": 21, "D": 20, "c": 19, "z": 0}
CODE1 = {"*": 8, "o": 66, "b": 67, "k": 68, "i": 73, "l": 74, "f": 69, "d": 70, "s": 71,
         "h": 85, "D": 84, "c": 83, "z": 23}


def type_of_code(code):
    """Object type letter of a code, or None."""
    if code == 0 or code == 23:
        return "z"
    if 128 <= code <= 228:
        return "c"
    table = {
        "o": (2, 27, 28, 66), "b": (3, 34, 67), "k": (4, 29, 68), "f": (5, 32, 69),
        "d": (6, 33, 70), "s": (7, 71), "*": (8,), "i": (9, 11, 12, 13, 14, 30, 73),
        "l": (10, 15, 16, 17, 18, 31, 74), "c": (19, 83), "D": (20, 84), "h": (21, 85),
    }
    for letter, codes in table.items():
        if code in codes:
            return letter
    return None


# ---------------------------------------------------------------- primitives

def varint(n):
    assert n >= 0
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag32(n):
    return ((n << 1) ^ (n >> 31)) & 0xFFFFFFFF


def zigzag64(n):
    return ((n << 1) ^ (n >> 63)) & 0xFFFFFFFFFFFFFFFF


def unzigzag(u):
    return (u >> 1) ^ -(u & 1)


def is_float_zero(bits, width):
    # +0.0 and -0.0 compare equal to zero; everything else (NaN included) does not.
    return bits & ~(1 << (width * 8 - 1)) == 0


# ---------------------------------------------------------------- writer

def utf8(s):
    return s.encode("utf-8", "surrogatepass")


def enc_int(v, width, setType):
    zz = zigzag32(v) if width == 32 else zigzag64(v)
    if not setType:
        return varint(zz)
    base = 0 if width == 32 else 4
    if v == 0:
        return bytes([30 if width == 32 else 31])
    if 1 <= v <= 255:
        return bytes([11 + base, v])
    if 256 <= v <= 65535:
        return bytes([13 + base]) + struct.pack("<H", v)
    if -255 <= v <= -1:
        return bytes([12 + base, -v])
    if -65535 <= v <= -256:
        return bytes([14 + base]) + struct.pack("<H", -v)
    return bytes([9 if width == 32 else 10]) + varint(zz)


def enc_custom_payload(v):
    payload = bytes.fromhex(v["v"])
    if len(payload) > 32767:
        raise EncodeError("custom payload too long")
    return varint(len(payload)) + payload


def enc_scalar(v, setType, depth):
    t = v["t"]
    if t == "*":
        return b"\x08"
    if t == "o":
        if setType:
            return bytes([28 if v["v"] else 27])
        return bytes([1 if v["v"] else 0])
    if t == "b":
        if setType:
            return b"\x22" if v["v"] == 0 else bytes([3, v["v"]])
        return bytes([v["v"]])
    if t == "k":
        if setType:
            return b"\x1d" if v["v"] == 0 else b"\x04" + struct.pack("<h", v["v"])
        return struct.pack("<h", v["v"])
    if t == "f":
        if setType:
            return b"\x20" if is_float_zero(v["v"], 4) else b"\x05" + struct.pack("<I", v["v"])
        return struct.pack("<I", v["v"])
    if t == "d":
        if setType:
            return b"\x21" if is_float_zero(v["v"], 8) else b"\x06" + struct.pack("<Q", v["v"])
        return struct.pack("<Q", v["v"])
    if t == "i":
        return enc_int(v["v"], 32, setType)
    if t == "l":
        return enc_int(v["v"], 64, setType)
    if t == "s":
        b = utf8(v["v"])
        if len(b) > 32767:
            raise EncodeError("string too long")
        return (b"\x07" if setType else b"") + varint(len(b)) + b
    if t == "c":
        head = b""
        if setType:
            c = v["c"]
            head = bytes([0x80 + c]) if c < 100 else bytes([19, c])
        return head + enc_custom_payload(v)
    if t == "h":
        return (b"\x15" if setType else b"") + enc_hashtable_body(v, depth)
    if t == "D":
        return (b"\x14" + enc_dict_header(v) if setType else b"") + enc_dict_body(v, depth)
    raise EncodeError("unsupported type " + t)


def enc_hashtable_body(v, depth):
    out = bytearray(varint(len(v["v"])))
    for k, val in v["v"]:
        out += enc(k, True, depth + 1)
        out += enc(val, True, depth + 1)
    return bytes(out)


def enc_dict_header(v):
    out = bytearray()
    types = v["types"]
    for level, (kt, vt, dims) in enumerate(types):
        out.append(0 if kt == "z" else CODE0[kt])
        if dims >= 2:
            out += b"\x40" * (dims - 1)
        if vt == "c" and dims == 0:
            c = v.get("c", 0)
            out += bytes([0x80 + c]) if c < 100 else bytes([19, c])
        elif vt == "z":
            out.append(0 if dims == 0 else 23)
        else:
            out.append(CODE0[vt] if dims == 0 else CODE1[vt])
        if vt != "D":
            break
    return bytes(out)


def check_typed(value, letter, dims, custom, what):
    vdims = value.get("dims", 0)
    if value["t"] != letter or vdims != dims:
        raise EncodeError(what + " does not match the dictionary's types")
    if letter == "c" and dims == 0 and value["c"] != custom:
        raise EncodeError(what + " has another custom type")


def enc_dict_body(v, depth):
    kt, vt, vdims = v["types"][0]
    custom = v.get("c", 0)
    out = bytearray(varint(len(v["v"])))
    for k, val in v["v"]:
        if kt == "z":
            out += enc(k, True, depth + 1)
        else:
            check_typed(k, kt, 0, None, "key")
            if kt == "c":
                out += bytes([k["c"]]) + enc_custom_payload(k)
            elif kt == "D":
                out += enc_dict_header(k) + enc_dict_body(k, depth + 1)
            elif kt == "*":
                pass
            else:
                out += enc(k, False, depth + 1)
        if vt == "z" and vdims == 0:
            out += enc(val, True, depth + 1)
            continue
        check_typed(val, vt, vdims, custom, "value")
        if vt == "D" and vdims == 0:
            out += enc_dict_header(val)
        if vt == "*" and vdims == 0:
            continue
        out += enc(val, False, depth + 1)
    return bytes(out)


def enc_array(v, setType, depth):
    t = v["t"]
    dims = v["dims"]
    return enc_array_level(v["v"], t, v.get("c", 0), dims, 0, setType or dims >= 2, depth)


def enc_array_level(items, t, custom, dims, level, withCode, depth):
    out = bytearray()
    innermost = level == dims - 1
    if withCode:
        out.append(CODE1[t] if innermost else 0x40)
    if not innermost:
        out += varint(len(items))
        for sub in items:
            out += enc_array_level(sub, t, custom, dims, level + 1, True, depth + 1)
        return bytes(out)
    if t == "D":
        if items:
            first = items[0]
            for e in items[1:]:
                if e["types"] != first["types"] or e.get("c", 0) != first.get("c", 0):
                    raise EncodeError("dictionary array elements differ in their types")
            out += enc_dict_header(first)
        else:
            out += b"\x00\x00"
    out += varint(len(items))
    if t == "c":
        out.append(custom)
    if t == "o":
        packed = bytearray((len(items) + 7) // 8)
        for i, e in enumerate(items):
            if e["v"]:
                packed[i // 8] |= 1 << (i % 8)
        out += packed
    elif t == "z":
        for e in items:
            out += enc(e, True, depth + 1)
    elif t == "D":
        for e in items:
            out += enc_dict_body(e, depth)
    elif t == "h":
        for e in items:
            out += enc_hashtable_body(e, depth)
    elif t == "c":
        for e in items:
            out += enc_custom_payload(e)
    elif t == "*":
        raise EncodeError("null-typed arrays are written as null")
    else:
        for e in items:
            out += enc_scalar(e, False, depth)
    return bytes(out)


def enc(v, setType=True, depth=0):
    if depth > MAX_DEPTH:
        raise EncodeError("nested too deeply")
    if v["t"] == "*":
        return b"\x08"
    if v.get("dims", 0) >= 1:
        return enc_array(v, setType, depth)
    return enc_scalar(v, setType, depth)


# ---------------------------------------------------------------- reader

class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def need(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise DecodeError("data ends inside a value")

    def byte(self):
        self.need(1)
        b = self.data[self.pos]
        self.pos += 1
        return b

    def take(self, n):
        self.need(n)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def varint32(self):
        result = 0
        for i in range(5):
            b = self.byte()
            if i < 4:
                result |= (b & 0x7F) << (7 * i)
            else:
                result |= (b << 28) & 0xFFFFFFFF
                return result
            if not b & 0x80:
                return result
        return result

    def varint64(self):
        result = 0
        for i in range(10):
            b = self.byte()
            if i < 9:
                result |= (b & 0x7F) << (7 * i)
            else:
                result |= (b & 1) << 63
                return result
            if not b & 0x80:
                return result
        return result

    def count(self, min_bytes_each=1):
        n = self.varint32()
        if n > 0x7FFFFFFF or n * min_bytes_each > len(self.data) - self.pos:
            raise DecodeError("count larger than the data")
        return n

    def pop(self, depth=0):
        return self.pop_type(self.byte(), depth)

    def custom_payload(self, code):
        n = self.varint32()
        if n > 32767:
            raise DecodeError("custom payload too long")
        return {"t": "c", "c": code, "v": self.take(n).hex()}

    def string(self):
        n = self.varint32()
        return self.take(n).decode("utf-8", "replace")

    def pop_type(self, code, depth):
        if depth > MAX_DEPTH:
            raise DecodeError("nested too deeply")
        while code == 0:
            code = self.byte()
        if code == 2:
            return {"t": "o", "v": self.byte() != 0}
        if code == 3:
            return {"t": "b", "v": self.byte()}
        if code == 4:
            return {"t": "k", "v": struct.unpack("<h", self.take(2))[0]}
        if code == 5:
            return {"t": "f", "v": struct.unpack("<I", self.take(4))[0]}
        if code == 6:
            return {"t": "d", "v": struct.unpack("<Q", self.take(8))[0]}
        if code == 7:
            return {"t": "s", "v": self.string()}
        if code == 8:
            return {"t": "*"}
        if code == 9:
            return {"t": "i", "v": unzigzag(self.varint32())}
        if code == 10:
            u = unzigzag(self.varint64())
            return {"t": "l", "v": u}
        if code in (11, 12, 13, 14, 15, 16, 17, 18):
            width = 1 if code in (11, 12, 15, 16) else 2
            raw = self.byte() if width == 1 else struct.unpack("<H", self.take(2))[0]
            neg = code in (12, 14, 16, 18)
            return {"t": "i" if code <= 14 else "l", "v": -raw if neg else raw}
        zeros = {27: ("o", False), 28: ("o", True), 29: ("k", 0), 30: ("i", 0), 31: ("l", 0),
                 32: ("f", 0), 33: ("d", 0), 34: ("b", 0)}
        if code in zeros:
            t, v = zeros[code]
            return {"t": t, "v": v}
        if code == 19:
            return self.custom_payload(self.byte())
        if 128 <= code <= 228:
            return self.custom_payload(code - 128)
        if code == 21:
            return self.hashtable_body(depth)
        if code == 20:
            return self.dictionaries(depth, 0)
        if code == 84:
            return self.dictionaries(depth, 1)
        if code == 23:
            n = self.count()
            return {"t": "z", "dims": 1, "v": [self.pop(depth + 1) for _ in range(n)]}
        if code == 64:
            return self.array_of_arrays(depth)
        if code == 66:
            n = self.count(0)
            packed = self.take((n + 7) // 8)
            return {"t": "o", "dims": 1,
                    "v": [{"t": "o", "v": bool(packed[i // 8] >> (i % 8) & 1)} for i in range(n)]}
        fixed = {67: ("b", "<B", 1), 68: ("k", "<h", 2), 69: ("f", "<I", 4), 70: ("d", "<Q", 8)}
        if code in fixed:
            t, fmt, width = fixed[code]
            n = self.count(width)
            return {"t": t, "dims": 1,
                    "v": [{"t": t, "v": struct.unpack(fmt, self.take(width))[0]} for _ in range(n)]}
        if code == 71:
            n = self.count()
            return {"t": "s", "dims": 1, "v": [{"t": "s", "v": self.string()} for _ in range(n)]}
        if code in (73, 74):
            n = self.count()
            t = "i" if code == 73 else "l"
            read = self.varint32 if code == 73 else self.varint64
            return {"t": t, "dims": 1, "v": [{"t": t, "v": unzigzag(read())} for _ in range(n)]}
        if code == 83:
            n = self.count()
            c = self.byte()
            return {"t": "c", "dims": 1, "c": c, "v": [self.custom_payload(c) for _ in range(n)]}
        if code == 85:
            n = self.count()
            return {"t": "h", "dims": 1, "v": [self.hashtable_body(depth) for _ in range(n)]}
        raise DecodeError("unsupported type code %d" % code)

    def hashtable_body(self, depth):
        n = self.count(2)
        entries = []
        for _ in range(n):
            k = self.pop(depth + 1)
            entries.append([k, self.pop(depth + 1)])
        return {"t": "h", "v": entries}

    def array_of_arrays(self, depth):
        n = self.count()
        if n == 0:
            return {"t": "*", "dims": 1, "v": []}
        elements = [self.pop(depth + 1) for _ in range(n)]
        first = elements[0]
        for e in elements:
            if e.get("dims", 0) == 0:
                raise DecodeError("element of an array of arrays is no array")
            if (e["t"], e["dims"], e.get("c")) != (first["t"], first["dims"], first.get("c")) \
                    or shape(e["v"], e["dims"]) != shape(first["v"], first["dims"]):
                raise DecodeError("elements of an array of arrays differ in shape")
        out = {"t": first["t"], "dims": first["dims"] + 1, "v": [e["v"] for e in elements]}
        if "c" in first:
            out["c"] = first["c"]
        return out

    def header(self):
        levels = []
        while True:
            kc = self.byte()
            vc = self.byte()
            prefixes = 0
            while vc == 0x40:
                prefixes += 1
                vc = self.byte()
            dims = prefixes + (1 if vc == 23 or 0x40 <= vc <= 0x7F else 0)
            kt, vt = type_of_code(kc), type_of_code(vc)
            if kt is None or vt is None:
                raise DecodeError("bad dictionary header")
            levels.append((kc, vc, dims))
            if len(levels) > MAX_DEPTH:
                raise DecodeError("nested too deeply")
            if vt != "D":
                break
        custom = self.byte() if levels[-1][1] == 19 else 0
        if 128 <= levels[-1][1] <= 228:
            custom = levels[-1][1] - 128
        return levels, custom

    def dictionaries(self, depth, dims):
        levels, custom = self.header()
        if dims == 0:
            return self.dict_body(levels, custom, depth)
        n = self.count()
        return {"t": "D", "dims": 1, "v": [self.dict_body(levels, custom, depth) for _ in range(n)]}

    def dict_body(self, levels, custom, depth):
        kc, vc, vdims = levels[0]
        n = self.count(0)
        entries = []
        for _ in range(n):
            k = self.pop(depth + 1) if kc == 0 else self.pop_type(kc, depth + 1)
            if vc == 0 or vdims >= 2:
                v = self.pop(depth + 1)
            elif vc == 19:
                v = self.custom_payload(custom if custom else self.byte())
            else:
                v = self.pop_type(vc, depth + 1)
            entries.append([k, v])
        types = [[type_of_code(k), type_of_code(v), d] for k, v, d in levels]
        return {"t": "D", "types": types, "c": custom, "v": entries}


def shape(items, dims):
    if dims <= 1:
        return [len(items)]
    inner = [shape(s, dims - 1) for s in items]
    return [len(items)] + (inner[0] if inner else [])


def decode_all(data):
    r = Reader(data)
    values = []
    while r.pos < len(data):
        values.append(r.pop())
    return values


# ---------------------------------------------------------------- random values

CUSTOM_CODES = (0, 5, 99, 100, 150)


def rand_int(rng, width):
    lim = 1 << (width - 1)
    return rng.choice([0, 1, -1, 255, 256, -255, -256, 65535, 65536, -65535, -65536, lim - 1, -lim,
                       rng.randrange(-lim, lim), rng.randrange(-300, 300)])


def rand_float_bits(rng, width):
    if width == 4:
        return struct.unpack("<I", struct.pack("<f", rng.choice([0.0, 1.0, -2.5, 1e30, rng.uniform(-1e6, 1e6)])))[0]
    return struct.unpack("<Q", struct.pack("<d", rng.choice([0.0, 1.0, -2.5, 1e300, rng.uniform(-1e9, 1e9)])))[0]


def rand_string(rng):
    alphabet = "ab\u00e9\u20ac\U0001F600 xyz\u0000"
    return "".join(rng.choice(alphabet) for _ in range(rng.choice([0, 1, 3, 20, 200])))


def rand_element(rng, t, depth, custom=0):
    if t == "*":
        return {"t": "*"}
    if t == "o":
        return {"t": "o", "v": rng.random() < 0.5}
    if t == "b":
        return {"t": "b", "v": rng.choice([0, 1, 255, rng.randrange(256)])}
    if t == "k":
        return {"t": "k", "v": rng.choice([0, -2, 32767, -32768, rng.randrange(-32768, 32768)])}
    if t == "i":
        return {"t": "i", "v": rand_int(rng, 32)}
    if t == "l":
        return {"t": "l", "v": rand_int(rng, 64)}
    if t == "f":
        return {"t": "f", "v": rand_float_bits(rng, 4)}
    if t == "d":
        return {"t": "d", "v": rand_float_bits(rng, 8)}
    if t == "s":
        return {"t": "s", "v": rand_string(rng)}
    if t == "c":
        return {"t": "c", "c": custom, "v": bytes(rng.randrange(256) for _ in range(rng.choice([0, 2, 5]))).hex()}
    if t == "h":
        entries = []
        keys = set()
        for _ in range(rng.randrange(4)):
            k = rand_element(rng, rng.choice("bis"), depth + 1)
            if json.dumps(k, sort_keys=True) in keys:
                continue
            keys.add(json.dumps(k, sort_keys=True))
            entries.append([k, rand_value(rng, depth + 1)])
        return {"t": "h", "v": entries}
    if t == "D":
        return rand_dict(rng, depth)
    raise ValueError(t)


def rand_dict(rng, depth, types=None, custom=0):
    if types is None:
        kt = rng.choice("bisz")
        vt = rng.choice("zzbisDc") if depth < 2 else rng.choice("bis")
        vd = 0 if vt in "Dc" else rng.choice([0, 0, 1, 2])
        types = [[kt, vt, vd]]
        if vt == "D":
            # The value custom type belongs to the innermost level.
            inner = rand_dict(rng, depth + 1)
            types += inner["types"]
            custom = inner["c"]
        if vt == "c":
            custom = rng.choice(CUSTOM_CODES)
    kt, vt, vd = types[0]
    entries = []
    keys = set()
    for _ in range(rng.randrange(4)):
        k = rand_element(rng, kt if kt != "z" else rng.choice("bs"), depth + 1)
        key = json.dumps(k, sort_keys=True)
        if key in keys:
            continue
        keys.add(key)
        if vt == "z" and vd == 0:
            v = rand_value(rng, depth + 1)
        elif vt == "D":
            v = rand_dict(rng, depth + 1, types[1:], custom)
        elif vd == 0:
            v = rand_element(rng, vt, depth + 1, custom)
        else:
            v = rand_array(rng, vt, vd, depth + 1)
        entries.append([k, v])
    return {"t": "D", "types": types, "c": custom, "v": entries}


def rand_array(rng, t, dims, depth, custom=0):
    # An outer level of size 0 leaves no element to carry the type: such arrays read back as
    # null-typed, so random values keep those levels filled.
    sizes = [rng.randrange(4) if i == dims - 1 else rng.randrange(1, 4) for i in range(dims)]

    def level(i):
        if i == dims - 1:
            if t == "D":
                # All elements of a dictionary array share the first one's types.
                first = rand_dict(rng, depth + 1)
                return [first] + [rand_dict(rng, depth + 1, first["types"], first["c"])
                                  for _ in range(sizes[i] - 1)] \
                    if sizes[i] else []
            if t == "z":
                return [rand_value(rng, depth + 1) for _ in range(sizes[i])]
            return [rand_element(rng, t, depth + 1, custom) for _ in range(sizes[i])]
        return [level(i + 1) for _ in range(sizes[i])]

    out = {"t": t, "dims": dims, "v": level(0)}
    if t == "c":
        out["c"] = custom
    return out


def rand_value(rng, depth=0):
    scalar = "obkilfds*"
    if depth >= 3:
        return rand_element(rng, rng.choice(scalar), depth)
    kind = rng.random()
    if kind < 0.45:
        return rand_element(rng, rng.choice(scalar), depth)
    if kind < 0.55:
        return rand_element(rng, "c", depth, rng.choice(CUSTOM_CODES))
    if kind < 0.65:
        return rand_element(rng, "h", depth)
    if kind < 0.75:
        return rand_dict(rng, depth)
    t = rng.choice("obkilfdszhDc")
    return rand_array(rng, t, rng.choice([1, 1, 2]), depth, rng.choice(CUSTOM_CODES))


# ---------------------------------------------------------------- command line

def main(argv):
    return codec_cli.main(argv, __doc__, enc, decode_all, rand_value)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
