#!/usr/bin/env python3
"""Plays the room service's WebSocket side on 127.0.0.1 for the client tests.

Serves ws and three wss ports (a certificate the test authority signed for localhost and
127.0.0.1, one for another host name, one from an authority nobody trusts). Certificates are made
at start in a temporary directory with the openssl command and removed at exit.

Prints "CAFILE <path>" and then "PORTS ws=<n> wss=<n> wrong=<n> untrusted=<n>".

The room-service part: the offered sub-protocol is echoed, "F3 01" is sent unprompted after the
handshake, the internal ping (F3 06 01) is answered, and every other binary message is echoed.
Messages starting with "CMD:" make the server misbehave on purpose (see command()). The "app"
query value picks a handshake variant: noproto, wrongproto, reject.
"""
import argparse
import asyncio
import http
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

import websockets
import websockets.server

PROTOCOLS = ["GpBinaryV16", "GpBinaryV18"]
CLOSES = []


def mode_of(path):
    query = urllib.parse.urlparse(path or "").query
    return urllib.parse.parse_qs(query).get("app", [""])[0]


class Protocol(websockets.server.WebSocketServerProtocol):
    def select_subprotocol(self, client_subprotocols, server_subprotocols):
        mode = mode_of(self.path)
        if mode == "noproto":
            return None
        if mode == "wrongproto":
            return "GpBinaryV99"
        for p in client_subprotocols:
            if p in server_subprotocols:
                return p
        return None

    async def process_request(self, path, request_headers):
        self.kestro_headers = {k: v for k, v in request_headers.raw_items()}
        if mode_of(path) == "reject":
            return (http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"refused\n")
        return None


# Protocol 16 and 18 just far enough for the ping.
def read_int(data, at, p18):
    if not p18:
        if data[at] != ord("i"):
            return 0, len(data)
        return struct.unpack(">i", data[at + 1:at + 5])[0], at + 5
    code = data[at]
    at += 1
    if code == 0x1E:
        return 0, at
    if code == 0x0B:
        return data[at], at + 1
    if code == 0x0C:
        return -data[at], at + 1
    if code == 0x0D:
        return struct.unpack("<H", data[at:at + 2])[0], at + 2
    if code == 0x0E:
        return -struct.unpack("<H", data[at:at + 2])[0], at + 2
    if code == 0x09:
        value, shift = 0, 0
        while True:
            b = data[at]
            at += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return (value >> 1) ^ -(value & 1), at
    return 0, len(data)


def write_int(value, p18):
    if not p18:
        return b"i" + struct.pack(">i", value)
    u = ((value << 1) ^ (value >> 31)) & 0xFFFFFFFF
    out = bytearray([0x09])
    while True:
        b = u & 0x7F
        u >>= 7
        out.append(b | (0x80 if u else 0))
        if not u:
            return bytes(out)


def ping_answer(message, p18):
    # F3 06 01 <count> (01 <int>)...
    at = 3
    if p18:
        count = message[at]
        at += 1
    else:
        count = struct.unpack(">H", message[at:at + 2])[0]
        at += 2
    client_time = 0
    for _ in range(count):
        key = message[at]
        value, at = read_int(message, at + 1, p18)
        if key == 1:
            client_time = value
    server_time = int(time.monotonic() * 1000) & 0x7FFFFFFF
    if p18:
        body = b"\x00\x00" + b"\x08" + b"\x02"
    else:
        body = b"\x00\x00" + b"*" + b"\x00\x02"
    body += b"\x02" + write_int(server_time, p18) + b"\x01" + write_int(client_time, p18)
    return b"\xF3\x07\x01" + body


async def command(ws, text):
    """The server's misbehaviours, asked for by the test."""
    name, _, arg = text.partition(":")
    if name == "close":
        await ws.close(int(arg or 1000), "bye")
    elif name == "drop":
        ws.transport.abort()
    elif name == "fragment":
        await ws.send([b"ab", b"cd", b"ef"])
    elif name == "ping":
        waiter = await ws.ping(b"kp")
        await asyncio.wait_for(waiter, 5)
        await ws.send(b"PONGED")
    elif name == "text":
        await ws.send("hello")
        await ws.send(b"AFTER")
    elif name == "big":
        await ws.send(b"\x5A" * int(arg))
    elif name == "burst":
        for i in range(int(arg)):
            await ws.send(b"M" + struct.pack(">I", i))
    elif name == "headers":
        await ws.send(json.dumps({"path": ws.path, "headers": ws.kestro_headers,
                                  "subprotocol": ws.subprotocol}).encode())
    elif name == "raw":
        # Bytes written as they are, past the framing, then the server waits for the client to go.
        ws.transport.write(bytes.fromhex(arg))
        await asyncio.sleep(5)
    elif name == "closes":
        await ws.send(json.dumps(CLOSES).encode())


async def handler(ws, path=None):
    p18 = ws.subprotocol == "GpBinaryV18"
    try:
        await ws.send(b"\xF3\x01")
        async for message in ws:
            if isinstance(message, str):
                await ws.send(message)
                continue
            if message.startswith(b"CMD:"):
                await command(ws, message[4:].decode())
                continue
            if message[:3] == b"\xF3\x06\x01":
                await ws.send(ping_answer(message, p18))
                continue
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        # How each client closed, for "CMD:closes".
        CLOSES.append([ws.close_code, ws.close_reason])


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(d, name):
    key, pem = os.path.join(d, name + ".key"), os.path.join(d, name + ".pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", pem, "-days", "2", "-subj", "/CN=Kestro throwaway " + name, "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, pem


def make_cert(d, name, ca, san):
    key, csr, pem = (os.path.join(d, name + s) for s in (".key", ".csr", ".pem"))
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=" + name)
    openssl("x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial", "-out", pem, "-days", "2",
            "-extfile", ext)
    return pem, key


def tls_context(cert):
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert[0], cert[1])
    return ctx


async def main(lifetime, directory):
    ca = make_ca(directory, "ca")
    other_ca = make_ca(directory, "otherca")
    good = make_cert(directory, "localhost", ca, "DNS:localhost,IP:127.0.0.1")
    wrong = make_cert(directory, "wronghost", ca, "DNS:wrong.kestro.test")
    untrusted = make_cert(directory, "untrusted", other_ca, "DNS:localhost,IP:127.0.0.1")

    def serve(ssl_context=None):
        return websockets.serve(handler, "127.0.0.1", 0, create_protocol=Protocol, subprotocols=PROTOCOLS,
                                ssl=ssl_context, max_size=None, ping_interval=None, compression=None)

    servers = [await serve(), await serve(tls_context(good)), await serve(tls_context(wrong)),
               await serve(tls_context(untrusted))]
    # The keys are loaded: none stays on disk, whatever happens to this process later.
    for name in os.listdir(directory):
        if name.endswith(".key"):
            os.remove(os.path.join(directory, name))
    ports = [s.sockets[0].getsockname()[1] for s in servers]
    print("CAFILE " + ca[1])
    print("PORTS ws=%d wss=%d wrong=%d untrusted=%d" % tuple(ports), flush=True)
    await asyncio.sleep(lifetime)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=int, default=60)
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    directory = tempfile.mkdtemp(prefix="kestro-ws-")
    try:
        asyncio.run(main(options.lifetime, directory))
    except KeyboardInterrupt:
        pass
    finally:
        shutil.rmtree(directory, ignore_errors=True)
