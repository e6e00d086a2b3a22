"""The command line both reference codecs share: encode, decode and gen, one item per line.

Each codec passes its own writer, reader and random values; this module knows nothing of the wire.
"""

import json
import random
import sys


class EncodeError(Exception):
    pass


class DecodeError(Exception):
    pass


def main(argv, doc, enc, decode_all, rand_value, unwritable=(), malformed=()):
    """Runs one mode. `unwritable`: errors for which gen skips a random value and draws another;
    `malformed`: errors besides EncodeError, DecodeError and ValueError reported as ERROR lines."""
    mode = argv[1] if len(argv) > 1 else ""
    out = sys.stdout
    if mode == "gen":
        rng = random.Random(int(argv[2]))
        written = 0
        while written < int(argv[3]):
            v = rand_value(rng)
            try:
                line = enc(v).hex()
            except unwritable:
                continue
            out.write(line + "\t" + json.dumps(v, sort_keys=True) + "\n")
            written += 1
        return 0
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            if mode == "encode":
                out.write(enc(json.loads(line)).hex() + "\n")
            elif mode == "decode":
                out.write(json.dumps(decode_all(bytes.fromhex(line)), sort_keys=True) + "\n")
            else:
                sys.stderr.write(doc)
                return 2
        except (EncodeError, DecodeError, ValueError) + tuple(malformed) as e:
            out.write("ERROR " + str(e) + "\n")
        out.flush()
    return 0
