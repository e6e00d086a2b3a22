"""The schema reader against words written by hand from the word formats (no runtime output)."""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_reader  # noqa: E402

DOCUMENT = {
    "interfaces": [],
    "objects": [
        {
            "name": "Sample",
            "hash": "AAAAAAAAAAA=",
            "words": 40,
            "fields": [
                {"name": "coarse", "offset": 0, "type": "float32", "decimals": 1},
                {"name": "fine", "offset": 1, "type": "float32", "decimals": 3},
                {"name": "raw", "offset": 2, "type": "float32"},
                {"name": "turn", "offset": 3, "type": "quat<float32>", "decimals": 3},
                {"name": "half", "offset": 7, "type": "quat<float32>", "decimals": 2},
                {"name": "exact", "offset": 11, "type": "quat<float32>"},
                {"name": "count", "offset": 15, "type": "int64"},
                {"name": "_sleepState", "offset": 17, "type": "int64"},
                {"name": "target", "offset": 19, "type": "kestro_object_id"},
                {"name": "label", "offset": 23, "type": "string"},
                {"name": "trail", "offset": 25, "type": "[2]vec2<float32>", "decimals": 2},
                {"name": "spot", "offset": 30, "type": "godot_vec2i"},
                {"name": "big", "offset": 32, "type": "[1]float64"},
                {"name": "on", "offset": 35, "type": "bool"},
                {"name": "tint", "offset": 36, "type": "godot_color", "decimals": 1},
            ],
        }
    ],
    "prefabs": [],
    "structs": [
        {"name": "kestro_object_id", "words": 4, "fields": [
            {"name": "origin", "offset": 0, "type": "int32"},
            {"name": "map", "offset": 1, "type": "int32"},
            {"name": "counter", "offset": 2, "type": "int64"}]},
        {"name": "godot_vec2i", "words": 2, "fields": [
            {"name": "x", "offset": 0, "type": "int32"}, {"name": "y", "offset": 1, "type": "int32"}]},
        {"name": "godot_color", "words": 4, "fields": [
            {"name": c, "offset": i, "type": "float32"} for i, c in enumerate("rgba")]},
    ],
}

WORDS = [
    0xFFFFFFF3,                              # -13 at 1 decimal: -1.3
    1,                                       # 0.001
    0x3DCCCCCD,                              # the float 0.1
    0xE0080200, 0, 0, 0,                     # identity, w largest
    0xE00803FF, 0, 0, 0,                     # x = w = 0.7071..., w chosen
    0, 0, 0, 0x3F800000,                     # raw (0, 0, 0, 1)
    0xFFFFFFFE, 0xFFFFFFFF,                  # -2
    1, 1,                                    # sleeping, frozen
    3, 7, 0x00000002, 0x00000001,            # origin 3, map 7, counter 2 + 2^32
    4, 9,                                    # heap handle 4, generation 9
    1, 150, 0xFFFFFF38, 0xEEEEEEEE, 0,       # one element of two: (1.5, -2.0)
    0xFFFFFFFF, 5,                           # (-1, 5)
    1, 0, 0x3FF00000,                        # [1.0]
    2,                                       # true
    10, 5, 0, 0xFFFFFFFF,                    # (1.0, 0.5, 0.0, -0.1)
]


class HandWrittenWords(unittest.TestCase):
    def setUp(self):
        reader = schema_reader.Reader(DOCUMENT)
        self.values = reader.read_object("Sample", WORDS, [[4, 9, "Crate"], [4, 8, "stale"]])
        self.reader = reader

    def test_floats_by_decimals_or_raw_bits(self):
        self.assertEqual(self.values["coarse"], schema_reader.f32(-1.3))
        self.assertEqual(self.values["fine"], schema_reader.f32(0.001))
        self.assertEqual(self.values["raw"], schema_reader.f32(0.1))
        self.assertEqual(self.values["tint"], {"r": 1.0, "g": 0.5, "b": 0.0, "a": schema_reader.f32(-0.1)})

    def test_quaternions(self):
        self.assertEqual(self.values["turn"], [0.0, 0.0, 0.0, 1.0])
        x, y, z, w = self.values["half"]
        self.assertAlmostEqual(x, math.sqrt(0.5), delta=1.5e-3)
        self.assertEqual((y, z), (0.0, 0.0))
        self.assertAlmostEqual(w, math.sqrt(0.5), delta=1.5e-3)
        self.assertEqual(self.values["exact"], [0.0, 0.0, 0.0, 1.0])

    def test_integers_sleep_and_object_ids(self):
        self.assertEqual(self.values["count"], -2)
        # Low word "sleeping", high word "freeze".
        self.assertEqual(self.values["_sleepState"], 1 + (1 << 32))
        self.assertEqual(self.values["target"], {"origin": 3, "map": 7, "counter": 2 + (1 << 32)})
        self.assertEqual(self.values["spot"], {"x": -1, "y": 5})
        self.assertIs(self.values["on"], True)

    def test_strings_by_handle(self):
        self.assertEqual(self.values["label"], "Crate")
        words = list(WORDS)
        words[24] = 3  # a generation the heap does not hold
        self.assertEqual(self.reader.read_object("Sample", words, [[4, 9, "Crate"]])["label"], "")
        words[23] = 0
        self.assertEqual(self.reader.read_object("Sample", words, [[0, 3, "never"]])["label"], "")

    def test_arrays_by_count_word(self):
        self.assertEqual(self.values["trail"], [[1.5, -2.0]])
        self.assertEqual(self.values["big"], [1.0])
        for count, size in ((0xFFFFFFFB, 0), (10, 2), (2, 2)):
            words = list(WORDS)
            words[25] = count
            self.assertEqual(len(self.reader.read_object("Sample", words)["trail"]), size)

    def test_short_dumps_are_refused(self):
        with self.assertRaises(ValueError):
            self.reader.read_object("Sample", WORDS[:39])


if __name__ == "__main__":
    unittest.main()
