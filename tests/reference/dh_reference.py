#!/usr/bin/env python3
"""Independent Diffie-Hellman arithmetic for the payload key exchange: the RFC 2409 group 1
prime, generator 22, keys and secrets as minimal big-endian bytes, key = SHA-256(secret).

  public <x>        22^x mod p
  shared <x> <B>    SHA-256 of the minimal bytes of B^x mod p
  short-public      a 20-byte private key with a zero first byte whose public key is < 2^760
  short-secret <A>  a server key pair whose secret with A is < 2^760: prints B and the key

Numbers are hex; output is one line of hex values separated by blanks.
"""
import hashlib
import sys

P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF",
    16,
)
G = 22


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def key_of(secret):
    return hashlib.sha256(minimal(secret)).digest()


def candidates(label):
    i = 0
    while True:
        yield int.from_bytes(hashlib.sha256(label + i.to_bytes(4, "big")).digest()[:19], "big")
        i += 1


def main(args):
    if args[0] == "public":
        print(minimal(pow(G, int(args[1], 16), P)).hex())
    elif args[0] == "shared":
        print(key_of(pow(int(args[2], 16), int(args[1], 16), P)).hex())
    elif args[0] == "short-public":
        for x in candidates(b"short-public"):
            if x >> 144 and pow(G, x, P) < 1 << 760:
                print(x.to_bytes(20, "big").hex(), minimal(pow(G, x, P)).hex())
                return
    elif args[0] == "short-secret":
        a = int(args[1], 16)
        for b in candidates(b"short-secret"):
            if b > 1 and pow(a, b, P) < 1 << 760:
                print(minimal(pow(G, b, P)).hex(), key_of(pow(a, b, P)).hex(), minimal(pow(a, b, P)).hex())
                return
    else:
        sys.exit("unknown command " + args[0])


if __name__ == "__main__":
    main(sys.argv[1:])
