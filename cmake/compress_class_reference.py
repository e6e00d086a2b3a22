#!/usr/bin/env python3
"""Builds the editor's class reference data: the documents concatenated in the given order, one
zlib stream, its hash text and both sizes, as a C++ fragment."""
import hashlib
import sys
import zlib


def main():
    out, docs = sys.argv[1], sys.argv[2:]
    text = b""
    for path in docs:
        with open(path, "rb") as f:
            data = f.read()
        if not data.startswith(b"<?xml"):
            sys.exit(f"{path}: a class document starts with its XML declaration")
        text += data
    packed = zlib.compress(text, 9)
    lines = [
        "// Generated from doc_classes/ at build time; do not edit.",
        f'static const char kClassReferenceHash[] = "{hashlib.sha256(text).hexdigest()}";',
        f"static constexpr int kClassReferenceSize = {len(text)};",
        f"static constexpr int kClassReferenceCompressedSize = {len(packed)};",
        "static const unsigned char kClassReferenceData[] = {",
    ]
    for i in range(0, len(packed), 20):
        lines.append("    " + ", ".join(str(b) for b in packed[i:i + 20]) + ",")
    lines.append("};")
    content = "\n".join(lines) + "\n"
    try:
        with open(out, "r") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(content)


if __name__ == "__main__":
    main()
