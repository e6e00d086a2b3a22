#!/usr/bin/env python3
"""Loads a deliverable the way the engine does (dlopen, then the entry by its plain name) and calls
kestro_init with interface tables of our own: the real binding kit inside must refuse each table
that lacks what it binds, and report which function it missed, without crashing."""
import ctypes
import sys

GET_PROC = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p)
PRINT_ERROR = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint8)
GET_VERSION = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class Initialization(ctypes.Structure):
    _fields_ = [("minimum_initialization_level", ctypes.c_int), ("userdata", ctypes.c_void_p),
                ("initialize", ctypes.c_void_p), ("deinitialize", ctypes.c_void_p)]


def main(path):
    library = ctypes.CDLL(path)
    entry = library.kestro_init
    entry.restype = ctypes.c_uint8
    entry.argtypes = [GET_PROC, ctypes.c_void_p, ctypes.POINTER(Initialization)]

    reports = []

    @PRINT_ERROR
    def print_error(description, function, file, line, editor_notify):
        reports.append(description.decode())

    @GET_VERSION
    def get_version(out):
        ctypes.memmove(out, (ctypes.c_uint32 * 3)(4, 6, 0), 12)

    offered = {}

    @GET_PROC
    def get_proc_address(name):
        return offered.get(name.decode())

    record = Initialization()
    # Nothing at all: refused before anything is bound.
    if entry(get_proc_address, None, ctypes.byref(record)) != 0:
        print("accepted an empty interface table")
        return 1
    # Only the error printer and the version: refused, naming the first function it could not bind.
    offered["print_error"] = ctypes.cast(print_error, ctypes.c_void_p).value
    offered["get_godot_version"] = ctypes.cast(get_version, ctypes.c_void_p).value
    if entry(get_proc_address, None, ctypes.byref(record)) != 0:
        print("accepted an incomplete interface table")
        return 1
    if not any("Unable to load GDExtension interface function mem_alloc()" in r for r in reports):
        print("missing function not reported: %r" % reports)
        return 1
    if record.initialize or record.deinitialize:
        print("a refused entry filled the initialization record")
        return 1
    print("%s: kestro_init found and refuses incomplete engine interfaces" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
