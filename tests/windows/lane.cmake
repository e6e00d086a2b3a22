# The Windows lane's tests: cross-built GoogleTest programs that ctest runs under wine (the
# crosscompiling emulator), one ctest entry per program, since every process start under wine
# costs more than a test case. All of them need the booted prefix; those that talk to a server
# also need the native room service (fixture "roomservice", port in KESTRO_ROOMSERVICE_PORT_FILE).

# As on the native lanes: g++ 12's false overlaps and bounds inside libstdc++ once inlined into
# the tests' literal byte vectors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(w restrict array-bounds stringop-overflow stringop-overread)
        add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-Wno-${w}>")
    endforeach()
endif()

if(KESTRO_WINE)
    add_test(NAME windows_wine_prefix_boot COMMAND ${CMAKE_BINARY_DIR}/wine-prefix.sh boot)
    add_test(NAME windows_wine_prefix_stop COMMAND ${CMAKE_BINARY_DIR}/wine-prefix.sh stop)
    set_tests_properties(windows_wine_prefix_boot PROPERTIES FIXTURES_SETUP wine TIMEOUT 120 LABELS windows)
    set_tests_properties(windows_wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine LABELS windows)
endif()

set(KESTRO_LANE_STATE ${CMAKE_BINARY_DIR}/lane-state)
if(KESTRO_HOST_ROOMSERVICE)
    add_test(NAME windows_roomservice_start COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/roomservice-fixture.sh
        start ${KESTRO_LANE_STATE} ${KESTRO_HOST_ROOMSERVICE})
    add_test(NAME windows_roomservice_stop COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/roomservice-fixture.sh
        stop ${KESTRO_LANE_STATE})
    set_tests_properties(windows_roomservice_start PROPERTIES FIXTURES_SETUP roomservice TIMEOUT 30 LABELS windows)
    set_tests_properties(windows_roomservice_stop PROPERTIES FIXTURES_CLEANUP roomservice LABELS windows)
endif()

# kestro_add_wine_test(<name> SOURCES <files...> LIBS <libs...> [ROOMSERVICE])
function(kestro_add_wine_test name)
    cmake_parse_arguments(W "ROOMSERVICE" "" "SOURCES;LIBS" ${ARGN})
    if(W_ROOMSERVICE AND NOT KESTRO_HOST_ROOMSERVICE)
        message(STATUS "Windows lane: ${name} needs KESTRO_HOST_ROOMSERVICE; not added")
        return()
    endif()
    add_executable(${name} ${W_SOURCES})
    target_link_libraries(${name} PRIVATE ${W_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        KESTRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        KESTRO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    set(fixtures wine)
    if(W_ROOMSERVICE)
        list(APPEND fixtures roomservice)
        set_tests_properties(${name} PROPERTIES
            ENVIRONMENT "KESTRO_ROOMSERVICE_PORT_FILE=${KESTRO_LANE_STATE}/roomservice.port")
    endif()
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${fixtures}" TIMEOUT 300 LABELS windows
        # A program that ran no test case fails.
        FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
endfunction()

# The foundation's and serialization's suites, through the Windows bodies. The reference-codec
# suites drive a Python codec through a pipe and stay on the native lanes; so do the sanitizer
# checks.
file(GLOB common_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/common/test_*.cpp)
list(FILTER common_tests EXCLUDE REGEX "_reference\\.cpp$|test_memory_sanitizers\\.cpp$")
foreach(src IN LISTS common_tests)
    get_filename_component(n ${src} NAME_WE)
    kestro_add_wine_test(windows_common_${n} SOURCES ${src} LIBS kestro_common)
endforeach()

# The CNG encryptors against the crypto vectors every platform body meets.
kestro_add_wine_test(windows_transport_test_crypto_vectors
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport/test_crypto_vectors.cpp
    LIBS kestro_encryption_windows)

# The fuzz targets' corpora (the seeds here, and what the clang lane's runs have grown) replayed
# through the Windows bodies.
foreach(pair IN ITEMS fuzz_utf8_strings:kestro_common fuzz_protocol16:kestro_common fuzz_protocol18:kestro_common
        fuzz_decrypt:kestro_encryption_windows fuzz_winhttp_receive:kestro_transport)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 fuzzer)
    list(GET pair 1 lib)
    kestro_add_wine_test(windows_replay_${fuzzer}
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/replay_corpus.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${fuzzer}.cpp
        LIBS ${lib})
    target_compile_definitions(windows_replay_${fuzzer} PRIVATE
        KESTRO_CORPUS_DIRS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${fuzzer}|${PROJECT_SOURCE_DIR}/build/clang/fuzz-corpus/${fuzzer}")
endforeach()
target_compile_definitions(windows_replay_fuzz_winhttp_receive PRIVATE KESTRO_CORPUS_MAX_INPUTS=3000)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/windows/extra.cmake)
    include(${CMAKE_CURRENT_SOURCE_DIR}/windows/extra.cmake)
endif()
