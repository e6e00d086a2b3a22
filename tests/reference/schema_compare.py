"""Checks what the schema reader decodes from a dump of object words against expected values.

Usage: schema_compare.py DOCUMENT DUMP EXPECTED
  EXPECTED  {object name: {field name: value}} in the reader's value forms, taken from the nodes.
Every field of every dumped object must be expected, and every expected field decoded. A float
may differ by half a step of its field's decimals (the runtime rounds to the nearest step), a raw
float by single precision; a packed quaternion by its field step, or be the opposite quaternion.
Prints one line per difference; exits 1 when there is one.
"""

import json
import sys

import schema_reader


def close(decoded, expected, decimals):
    allowed = 0.5 * 10.0 ** -decimals + 1e-6 if decimals else 0.0
    return abs(decoded - expected) <= allowed + 1e-6 * max(1.0, abs(expected))


class Compare:
    def __init__(self, reader):
        self.reader = reader
        self.faults = []

    def fault(self, path, decoded, expected):
        self.faults.append("%s: decoded %r, expected %r" % (path, decoded, expected))

    def check(self, path, type_name, decoded, expected, decimals):
        r = self.reader
        if type_name in ("float32",):
            if not isinstance(expected, (int, float)) or not close(decoded, expected, decimals):
                self.fault(path, decoded, expected)
        elif type_name in schema_reader.VECTORS:
            if len(decoded) != len(expected) or not all(close(d, e, decimals) for d, e in zip(decoded, expected)):
                self.fault(path, decoded, expected)
        elif type_name == "quat<float32>":
            if decimals:
                same = all(abs(d - e) <= 2e-3 for d, e in zip(decoded, expected))
                opposite = all(abs(d + e) <= 2e-3 for d, e in zip(decoded, expected))
                if len(expected) != 4 or not (same or opposite):
                    self.fault(path, decoded, expected)
            elif len(expected) != 4 or not all(close(d, e, 0) for d, e in zip(decoded, expected)):
                self.fault(path, decoded, expected)
        elif type_name.startswith("["):
            _, element = r.split_array(type_name)
            if not isinstance(expected, list) or len(decoded) != len(expected):
                self.fault(path, decoded, expected)
                return
            for i, (d, e) in enumerate(zip(decoded, expected)):
                self.check("%s[%d]" % (path, i), element, d, e, decimals)
        elif type_name in r.structs:
            fields = r.structs[type_name]["fields"]
            if not isinstance(expected, dict) or sorted(expected) != sorted(f["name"] for f in fields):
                self.fault(path, decoded, expected)
                return
            for f in fields:
                self.check(path + "." + f["name"], f["type"], decoded[f["name"]], expected[f["name"]], decimals)
        elif type_name == "float64":
            if decoded != expected:
                self.fault(path, decoded, expected)
        else:  # bool, int32, int64, string
            if decoded != expected or type(decoded) is not type(expected):
                self.fault(path, decoded, expected)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        document = json.load(f)
    with open(argv[2], encoding="utf-8") as f:
        dump = json.load(f)
    with open(argv[3], encoding="utf-8") as f:
        expected = json.load(f)
    reader = schema_reader.Reader(document)
    compare = Compare(reader)
    checked = 0
    if sorted(o["name"] for o in dump["objects"]) != sorted(expected):
        compare.faults.append("objects: dumped %r, expected %r" % ([o["name"] for o in dump["objects"]], sorted(expected)))
    for obj in dump["objects"]:
        name = obj["name"]
        decoded = reader.read_object(name, obj["words"], obj.get("strings"))
        wanted = expected.get(name, {})
        if sorted(decoded) != sorted(wanted):
            compare.faults.append("%s: fields %r, expected %r" % (name, sorted(decoded), sorted(wanted)))
        for field in reader.objects[name]["fields"]:
            if field["name"] in wanted:
                compare.check(name + "." + field["name"], field["type"], decoded[field["name"]], wanted[field["name"]],
                              field.get("decimals", 0))
                checked += 1
    for line in compare.faults:
        print(line)
    if checked == 0:
        print("nothing compared")
        return 1
    print("%d fields compared, %d differ" % (checked, len(compare.faults)))
    return 1 if compare.faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
