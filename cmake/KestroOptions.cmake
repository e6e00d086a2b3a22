# Project-wide compile flags and helpers shared by every target.

add_library(kestro_flags INTERFACE)
target_include_directories(kestro_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(kestro_flags INTERFACE -Wall -Wextra)
if(KESTRO_WERROR)
    target_compile_options(kestro_flags INTERFACE -Werror)
endif()

# The test lanes link the project's libraries as shared objects: each library is then on disk once,
# not once in each of the ~180 test executables (a sanitized Debug tree shrinks several times).
# Deliverables take the objects either way; the Windows lane stays static.
if(KESTRO_SHARED_LIBS AND NOT WIN32)
    set(KESTRO_LIBRARY_KIND SHARED)
else()
    set(KESTRO_LIBRARY_KIND STATIC)
endif()

if(KESTRO_SANITIZE)
    add_compile_options(-fsanitize=${KESTRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${KESTRO_SANITIZE})
endif()

if(KESTRO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "KESTRO_FUZZ needs clang")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# kestro_glob_sources(<var> <dir> [EXCLUDE <regex>...]): every .cpp below <dir>,
# so adding a source file needs no CMake edit.
function(kestro_glob_sources out dir)
    cmake_parse_arguments(G "" "" "EXCLUDE" ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    foreach(rx IN LISTS G_EXCLUDE)
        list(FILTER found EXCLUDE REGEX "${rx}")
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()
