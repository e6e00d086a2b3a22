"""Reads networked objects' state words by the schema document alone.

Usage: schema_reader.py DOCUMENT DUMP
  DOCUMENT  the schema document (".g.json")
  DUMP      {"objects": [{"name": object name, "words": [word, ...],
                          "strings": [[index, generation, text], ...]}]}
Prints {object name: {field name: value}} as JSON.

Values: bool, int32 and int64 as numbers; float32 words as the float they stand for, which is
the signed word / 10^decimals when the field has "decimals", else the word's single-precision bits;
float64 as the two words' double; vectors and quaternions as lists (a quaternion of a field with
"decimals" is one smallest-three word and three zero words); strings by their heap handle, looked
up in the dump's strings (an unknown handle reads as ""); structs as {field: value}; arrays as the
list of their first count elements (the count word clamped to 0 .. capacity).
"""

import json
import math
import struct
import sys

VECTORS = {"vec2<float32>": 2, "vec3<float32>": 3, "vec4<float32>": 4}
SCALARS = {"bool": 1, "int32": 1, "int64": 2, "float32": 1, "float64": 2, "string": 2, "quat<float32>": 4}

# The smallest-three field step: the single-precision float with bits 0x3AB504F5.
QUATERNION_STEP = struct.unpack("<f", struct.pack("<I", 0x3AB504F5))[0]


def f32(value):
    """The nearest single-precision float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def bits_float(word):
    return struct.unpack("<f", struct.pack("<I", word & 0xFFFFFFFF))[0]


def signed(word):
    word &= 0xFFFFFFFF
    return word - (1 << 32) if word & 0x80000000 else word


class Reader:
    def __init__(self, document):
        self.structs = {s["name"]: s for s in document["structs"]}
        self.objects = {o["name"]: o for o in document["objects"]}

    def words_of(self, type_name):
        if type_name in SCALARS:
            return SCALARS[type_name]
        if type_name in VECTORS:
            return VECTORS[type_name]
        if type_name.startswith("["):
            capacity, element = self.split_array(type_name)
            return 1 + capacity * self.words_of(element)
        if type_name in self.structs:
            return self.structs[type_name]["words"]
        raise ValueError("unknown schema type " + type_name)

    @staticmethod
    def split_array(type_name):
        close = type_name.index("]")
        return int(type_name[1:close]), type_name[close + 1:]

    def float_word(self, word, decimals):
        if decimals:
            return f32(signed(word) / (10.0 ** decimals))
        return bits_float(word)

    def quaternion(self, words, decimals):
        if not decimals:
            return [bits_float(w) for w in words[:4]]
        word = words[0] & 0xFFFFFFFF
        largest = word >> 30
        others = []
        total = 0.0
        for i in range(3):
            field = (word >> (10 * i)) & 0x3FF
            value = f32((field - 512) * QUATERNION_STEP)
            others.append(value)
            total = f32(total + f32(value * value))
        rest = 1.0 - total
        out = []
        for i in range(4):
            out.append(f32(math.sqrt(rest if rest > 0.0 else 0.0)) if i == largest else others.pop(0))
        return out

    def value(self, type_name, words, decimals, strings):
        if len(words) < self.words_of(type_name):
            raise ValueError("words end inside a " + type_name)
        if type_name == "bool":
            return words[0] != 0
        if type_name == "int32":
            return signed(words[0])
        if type_name == "int64":
            return signed(words[1]) * (1 << 32) + (words[0] & 0xFFFFFFFF)
        if type_name == "float32":
            return self.float_word(words[0], decimals)
        if type_name == "float64":
            return struct.unpack("<d", struct.pack("<II", words[0] & 0xFFFFFFFF, words[1] & 0xFFFFFFFF))[0]
        if type_name == "string":
            if words[0] == 0:
                return ""
            return strings.get((words[0] & 0xFFFFFFFF, words[1] & 0xFFFFFFFF), "")
        if type_name in VECTORS:
            return [self.float_word(w, decimals) for w in words[:VECTORS[type_name]]]
        if type_name == "quat<float32>":
            return self.quaternion(words, decimals)
        if type_name.startswith("["):
            capacity, element = self.split_array(type_name)
            size = self.words_of(element)
            count = min(max(signed(words[0]), 0), capacity)
            return [self.value(element, words[1 + i * size:1 + (i + 1) * size], decimals, strings) for i in range(count)]
        if type_name in self.structs:
            out = {}
            for field in self.structs[type_name]["fields"]:
                offset = field["offset"]
                out[field["name"]] = self.value(field["type"], words[offset:], decimals, strings)
            return out
        raise ValueError("unknown schema type " + type_name)

    def read_object(self, name, words, strings=None):
        """{field name: value} of one object's words."""
        entry = self.objects[name]
        if len(words) < entry["words"]:
            raise ValueError("%s has %d words, the document describes %d" % (name, len(words), entry["words"]))
        table = {}
        for index, generation, text in strings or []:
            table[(index, generation)] = text
        out = {}
        for field in entry["fields"]:
            out[field["name"]] = self.value(field["type"], words[field["offset"]:], field.get("decimals", 0), table)
        return out


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        reader = Reader(json.load(f))
    with open(argv[2], encoding="utf-8") as f:
        dump = json.load(f)
    out = {}
    for obj in dump["objects"]:
        out[obj["name"]] = reader.read_object(obj["name"], obj["words"], obj.get("strings"))
    json.dump(out, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
