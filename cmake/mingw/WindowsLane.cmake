# The Windows lane (mingw-w64 cross-build): libcrypto cross-built from Debian's openssl source,
# GoogleTest built from Debian's source, and programs run under wine in a prefix of the build tree.
if(NOT WIN32)
    return()
endif()

# libcrypto (big numbers of the key agreement): built once per version and cached outside the tree.
set(KESTRO_MINGW_OPENSSL "" CACHE PATH "Cross-built OpenSSL (include/, lib/libcrypto.a); empty: build or reuse the cached one")
if(NOT KESTRO_MINGW_OPENSSL)
    message(STATUS "Windows lane: libcrypto from Debian's openssl source (cached by version)")
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/mingw-openssl.sh ${CMAKE_BINARY_DIR}
        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${found}/lib/libcrypto.a")
        message(FATAL_ERROR "Windows lane: could not build libcrypto (scripts/mingw-openssl.sh)")
    endif()
    set(KESTRO_MINGW_OPENSSL "${found}" CACHE PATH "" FORCE)
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${KESTRO_MINGW_OPENSSL}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${KESTRO_MINGW_OPENSSL}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
set(OPENSSL_FOUND TRUE)

# nlohmann-json is header-only; Debian's package config would put the host's /usr/include ahead of
# mingw's own headers, so only its folder is offered, through a config of our own.
set(_kestro_json ${CMAKE_BINARY_DIR}/mingw-json)
file(MAKE_DIRECTORY ${_kestro_json}/include)
file(CREATE_LINK /usr/include/nlohmann ${_kestro_json}/include/nlohmann SYMBOLIC)
file(WRITE ${_kestro_json}/nlohmann_jsonConfig.cmake
    "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
    "    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)\n"
    "    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_kestro_json}/include)\n"
    "endif()\n")
file(WRITE ${_kestro_json}/nlohmann_jsonConfigVersion.cmake
    "set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(nlohmann_json_DIR ${_kestro_json} CACHE PATH "" FORCE)

# Runs cross-built programs (tests, try-runs, the main job's step) under wine64. Debian keeps the
# loader in wine's library folder, not on PATH.
find_program(KESTRO_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_DEFAULT_PATH)
find_program(KESTRO_WINE NAMES wine64 wine)
find_program(KESTRO_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_DEFAULT_PATH)
find_program(KESTRO_WINESERVER NAMES wineserver)
if(KESTRO_WINE AND KESTRO_WINESERVER)
    set(KESTRO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-prefix.sh.in ${CMAKE_BINARY_DIR}/wine-prefix.sh @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
else()
    message(WARNING "Windows lane: no wine64; the programs build but the tests cannot run")
endif()

# The native room service the tests talk to (the lane builds only Windows programs).
set(KESTRO_HOST_ROOMSERVICE "" CACHE FILEPATH "Native kestro-roomservice for the Windows lane's tests that need a server")

if(KESTRO_TESTS OR KESTRO_BENCH)
    # GoogleTest from Debian's source, cross-built here.
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    # (It defines the GTest:: names the native lanes get from find_package.)
    # Built as Debian builds its library, without char8_t: the suites bring the UTF-8 printer.
    set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES CXX_STANDARD 17)
    set(GTest_FOUND TRUE)
endif()

if(KESTRO_BENCH)
    # Google Benchmark from Debian's source, fetched like libcrypto's.
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh ${CMAKE_BINARY_DIR} benchmark
        OUTPUT_VARIABLE benchmark_source OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${benchmark_source}/CMakeLists.txt")
        message(FATAL_ERROR "Windows lane: no Google Benchmark source (scripts/debian-source.sh)")
    endif()
    set(BENCHMARK_ENABLE_TESTING OFF CACHE BOOL "" FORCE)
    set(BENCHMARK_ENABLE_GTEST_TESTS OFF CACHE BOOL "" FORCE)
    set(BENCHMARK_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
    set(BENCHMARK_ENABLE_WERROR OFF CACHE BOOL "" FORCE)
    set(BENCHMARK_ENABLE_LTO OFF CACHE BOOL "" FORCE)
    set(GIT_VERSION "0.0.0") # (Debian's source reads no git tags: its own version then)
    add_subdirectory(${benchmark_source} ${CMAKE_BINARY_DIR}/googlebenchmark EXCLUDE_FROM_ALL SYSTEM)
endif()
