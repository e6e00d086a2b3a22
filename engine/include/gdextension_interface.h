// The engine's C entry types, as far as an extension's entry point and the stand-in's host use them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A one-byte integer instead of bool keeps the type the same size for C and C++ on both sides of
// the library boundary.
typedef uint8_t GDExtensionBool;
typedef int64_t GDExtensionInt;
typedef void *GDExtensionClassLibraryPtr;
// A placeholder signature: the caller must cast the pointer to the function's real type before
// calling it.
typedef void (*GDExtensionInterfaceFunctionPtr)(void);
typedef GDExtensionInterfaceFunctionPtr (*GDExtensionInterfaceGetProcAddress)(const char *p_function_name);

// Levels are entered in ascending order and left in descending order. The last enumerator is the
// number of levels, 4, and not a level itself.
typedef enum {
    GDEXTENSION_INITIALIZATION_CORE,
    GDEXTENSION_INITIALIZATION_SERVERS,
    GDEXTENSION_INITIALIZATION_SCENE,
    GDEXTENSION_INITIALIZATION_EDITOR,
    GDEXTENSION_MAX_INITIALIZATION_LEVEL,
} GDExtensionInitializationLevel;

// Filled in by the extension's entry function through r_initialization. The engine hands userdata
// back to both callbacks untouched.
typedef struct {
    GDExtensionInitializationLevel minimum_initialization_level;
    void *userdata;
    void (*initialize)(void *userdata, GDExtensionInitializationLevel p_level);
    void (*deinitialize)(void *userdata, GDExtensionInitializationLevel p_level);
} GDExtensionInitialization;

// Signature of the exported entry point; a nonzero return reports success.
typedef GDExtensionBool (*GDExtensionInitializationFunction)(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                             GDExtensionClassLibraryPtr p_library,
                                                             GDExtensionInitialization *r_initialization);

// OK is 0, so a zeroed GDExtensionCallError reads as no error.
typedef enum {
    GDEXTENSION_CALL_OK,
    GDEXTENSION_CALL_ERROR_INVALID_METHOD,
    GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT,
    GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS,
    GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS,
    GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL,
    GDEXTENSION_CALL_ERROR_METHOD_NOT_CONST,
} GDExtensionCallErrorType;

typedef struct {
    // Check this first; the two fields below only add detail to certain errors.
    GDExtensionCallErrorType error;
    int32_t argument;
    int32_t expected;
} GDExtensionCallError;

// Main-loop callbacks (engine 4.5 and later).
typedef void (*GDExtensionMainLoopStartupCallback)(void);
typedef void (*GDExtensionMainLoopShutdownCallback)(void);
typedef void (*GDExtensionMainLoopFrameCallback)(void);
typedef struct {
    GDExtensionMainLoopStartupCallback startup_func;
    GDExtensionMainLoopShutdownCallback shutdown_func;
    GDExtensionMainLoopFrameCallback frame_func;
} GDExtensionMainLoopCallbacks;
// The type to cast to after looking this function up by name through the get-proc-address
// callback.
typedef void (*GDExtensionInterfaceRegisterMainLoopCallbacks)(GDExtensionClassLibraryPtr p_library,
                                                              const GDExtensionMainLoopCallbacks *p_callbacks);

#ifdef __cplusplus
}
#endif
