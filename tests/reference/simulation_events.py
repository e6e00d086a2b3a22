"""Reference decoder of the simulation core's room events, written from the formats alone.

Input: one event per line, "<code> <hex payload>". Modes:
  decode      one line of text per event
  reassemble  the reliable (channel 2) messages of the datagrams, in group order, one hex line each
"""

import struct
import sys


def uvar(b, i):
    v = 0
    for n in range(10):
        if i >= len(b):
            raise ValueError("truncated varint")
        c = b[i]
        i += 1
        if n == 9:
            return v | ((c & 1) << 63), i
        v |= (c & 0x7F) << (7 * n)
        if not c & 0x80:
            return v, i
    return v, i


def unzig(u):
    return (u >> 1) ^ -(u & 1)


def header(b):
    kind, ver, ch, rel, seq, ack, mask, group, frag = struct.unpack_from("<BBBBHHQII", b, 0)
    return dict(kind=kind, ver=ver, ch=ch, rel=rel, seq=seq, ack=ack, mask=mask, group=group, frag=frag)


def decode(code, b):
    if code == 101:
        if len(b) < 24:
            return "datagram short"
        h = header(b)
        return ("datagram kind=%d ver=%d ch=%d rel=%d seq=%d ack=%d mask=%x group=%d frag=%d len=%d"
                % (h["kind"], h["ver"], h["ch"], h["rel"], h["seq"], h["ack"], h["mask"], h["group"], h["frag"],
                   len(b) - 24))
    if code == 103:
        v = struct.unpack("<5i", b)
        return "sdk %d.%d.%d.%d protocol %d" % v
    if code in (105, 106):
        return "%s %d" % ("pause" if code == 105 else "resume", struct.unpack("<I", b)[0])
    if code == 104:
        nul = b.find(b"\0")
        if nul < 0:
            return "forced text= reason=0"
        reason = b[nul + 1] if nul + 1 < len(b) else 0
        return "forced text=%s reason=%d" % (b[:nul].decode("utf-8", "replace"), reason)
    if code == 102:
        ids, i = [], 0
        while i < len(b):
            o, i = uvar(b, i)
            m, i = uvar(b, i)
            c, i = uvar(b, i)
            if o == 0 and m == 0 and c == 0:
                break
            ids.append("[%d:%d:%d]" % (unzig(o), m & 0xFFFF, c))
        return "destroyed " + " ".join(ids)
    if code == 107:
        return "error " + b.split(b"\0")[0].decode("utf-8", "replace")
    return "event %d len=%d" % (code, len(b))


def reassemble(datagrams):
    frags = {}
    for b in datagrams:
        if len(b) < 24:
            continue
        h = header(b)
        if h["kind"] == 4 or h["ch"] != 2:
            continue
        frags.setdefault(h["group"], {})[h["frag"]] = (bool(h["kind"] & 0x80), b[24:])
    out = []
    for g in sorted(frags):
        parts, data, i = frags[g], b"", 0
        while i in parts:
            last, piece = parts[i]
            data += piece
            if last:
                out.append(data.hex())
                break
            i += 1
    return out


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "decode"
    events = []
    for line in sys.stdin:
        line = line.split()
        if not line:
            continue
        events.append((int(line[0]), bytes.fromhex(line[1]) if len(line) > 1 else b""))
    if mode == "decode":
        for code, b in events:
            print(decode(code, b))
    else:
        for m in reassemble([b for code, b in events if code == 101]):
            print(m)


if __name__ == "__main__":
    main()
