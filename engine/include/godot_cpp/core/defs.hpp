/*
 * Supplies the basic vocabulary of the other engine headers: error codes, initialization levels
 * taken from the C interface, and small macros for text, visibility and branch hints.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include <gdextension_interface.h>

namespace godot
{
using real_t = float;

enum Error {
    OK = 0,
    FAILED = 1,
    ERR_UNAVAILABLE = 2,
    ERR_UNCONFIGURED = 3,
    ERR_UNAUTHORIZED = 4,
    ERR_PARAMETER_RANGE_ERROR = 5,
    ERR_FILE_NOT_FOUND = 7,
    ERR_FILE_CANT_OPEN = 12,
    ERR_FILE_CANT_WRITE = 13,
    ERR_COMPILATION_FAILED = 36,
    ERR_PARSE_ERROR = 43,
    ERR_INVALID_DATA = 30,
    ERR_INVALID_PARAMETER = 31,
    ERR_ALREADY_EXISTS = 32,
    ERR_DOES_NOT_EXIST = 33,
    ERR_BUSY = 44,
};

enum ModuleInitializationLevel {
    MODULE_INITIALIZATION_LEVEL_CORE = GDEXTENSION_INITIALIZATION_CORE,
    MODULE_INITIALIZATION_LEVEL_SERVERS = GDEXTENSION_INITIALIZATION_SERVERS,
    MODULE_INITIALIZATION_LEVEL_SCENE = GDEXTENSION_INITIALIZATION_SCENE,
    MODULE_INITIALIZATION_LEVEL_EDITOR = GDEXTENSION_INITIALIZATION_EDITOR,
    MODULE_INITIALIZATION_LEVEL_MAX
};

using ObjectIDValue = uint64_t;
} // namespace godot

#define _STR(m_x) #m_x
// The extra step expands a macro argument before it becomes text; _STR used directly would quote
// the macro's name.
#define _MKSTR(m_x) _STR(m_x)
#ifndef FUNCTION_STR
#define FUNCTION_STR __FUNCTION__
#endif
#define _FORCE_INLINE_ inline
#define GDE_EXPORT __attribute__((visibility("default")))
// The double negation reduces pointers and nonzero values to 1, matching the expected constant.
#define unlikely(m_x) (__builtin_expect(!!(m_x), 0))
#define likely(m_x) (__builtin_expect(!!(m_x), 1))
