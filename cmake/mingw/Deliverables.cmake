# The two Windows deliverables, named as addons/kestro/kestro.gdextension names them, in the build's
# addons/kestro/bin/: the engine bridge over the binding kit (cross-built static and cached by
# scripts/mingw-godot-cpp.sh) and every subsystem, from the same source lists as the Linux ones.
# They export only the entry and import only system DLLs (tests/windows/check_dll.cmake), and the
# kit host, cross-built, loads them under wine.
if(NOT KESTRO_GODOT_CPP)
    message(STATUS "Windows lane: KESTRO_GODOT_CPP not set; no deliverables")
    return()
endif()
if(NOT EXISTS ${KESTRO_GODOT_CPP}/include/godot_cpp/godot.hpp OR NOT EXISTS ${KESTRO_GODOT_CPP}/gen/include)
    message(FATAL_ERROR "KESTRO_GODOT_CPP=${KESTRO_GODOT_CPP} is not a binding kit with generated bindings")
endif()
set(kit_jobs 6)
if(DEFINED ENV{KESTRO_JOBS})
    set(kit_jobs $ENV{KESTRO_JOBS})
endif()
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/mingw-godot-cpp.sh ${CMAKE_BINARY_DIR} ${KESTRO_GODOT_CPP} ${kit_jobs}
    OUTPUT_VARIABLE kit_build OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${kit_build}/lib/libgodot_cpp.a")
    message(FATAL_ERROR "Windows lane: could not cross-build the binding kit (scripts/mingw-godot-cpp.sh)")
endif()
add_library(godot_cpp STATIC IMPORTED GLOBAL)
set_target_properties(godot_cpp PROPERTIES IMPORTED_LOCATION ${kit_build}/lib/libgodot_cpp.a)
target_include_directories(godot_cpp SYSTEM INTERFACE
    ${KESTRO_GODOT_CPP}/include ${KESTRO_GODOT_CPP}/gen/include ${KESTRO_GODOT_CPP}/gdextension)
target_compile_definitions(godot_cpp INTERFACE DEBUG_ENABLED DEBUG_METHODS_ENABLED)

kestro_glob_sources(KESTRO_BRIDGE_SOURCES ${PROJECT_SOURCE_DIR}/src EXCLUDE "/deliverable\\.cpp$" "/editor/")
kestro_glob_sources(KESTRO_EDITOR_SOURCES ${PROJECT_SOURCE_DIR}/src/editor)
include(${PROJECT_SOURCE_DIR}/cmake/ClassReference.cmake)
kestro_class_reference(KESTRO_CLASS_REFERENCE ${PROJECT_BINARY_DIR}/generated)
list(APPEND KESTRO_EDITOR_SOURCES ${KESTRO_CLASS_REFERENCE})
add_library(kestro_bridge_godot OBJECT ${KESTRO_BRIDGE_SOURCES})
target_link_libraries(kestro_bridge_godot PUBLIC godot_cpp kestro_flags kestro_session kestro_simulation kestro_simulation_sorvic)
target_compile_options(kestro_bridge_godot PRIVATE -ffp-contract=off)
add_library(kestro_editor_godot OBJECT ${KESTRO_EDITOR_SOURCES})
target_link_libraries(kestro_editor_godot PUBLIC godot_cpp kestro_flags kestro_session kestro_simulation)
target_compile_definitions(kestro_editor_godot PRIVATE KESTRO_EDITOR=1)
target_include_directories(kestro_editor_godot PRIVATE ${PROJECT_BINARY_DIR}/generated)

set(KESTRO_ADDON_DIR ${PROJECT_BINARY_DIR}/addons/kestro)
configure_file(${PROJECT_SOURCE_DIR}/addons/kestro/kestro.gdextension ${KESTRO_ADDON_DIR}/kestro.gdextension COPYONLY)
set(deliverable_libs kestro_common kestro_transport kestro_encryption_windows kestro_matchmaking
    kestro_session_events kestro_session kestro_simulation kestro_simulation_sorvic)
foreach(flavour editor template_debug)
    set(t kestro_${flavour})
    # A module: a DLL with no import library beside it.
    add_library(${t} MODULE ${PROJECT_SOURCE_DIR}/src/deliverable.cpp $<TARGET_OBJECTS:kestro_bridge_godot>)
    foreach(lib IN LISTS deliverable_libs)
        target_sources(${t} PRIVATE $<TARGET_OBJECTS:${lib}>)
    endforeach()
    if(flavour STREQUAL "editor")
        target_sources(${t} PRIVATE $<TARGET_OBJECTS:kestro_editor_godot>)
        target_compile_definitions(${t} PRIVATE KESTRO_EDITOR=1)
    endif()
    # The subsystems' libraries again for what their objects need from outside (libcrypto, system
    # DLLs); their own objects are already in.
    target_link_libraries(${t} PRIVATE kestro_flags godot_cpp ${deliverable_libs})
    # Only the entry is exported, whatever else is marked for export.
    # The mingw runtime is linked in, so the DLL needs nothing beside it but Windows itself.
    target_link_options(${t} PRIVATE -static ${CMAKE_CURRENT_LIST_DIR}/kestro.def -Wl,--exclude-all-symbols)
    set_target_properties(${t} PROPERTIES PREFIX "lib" OUTPUT_NAME "kestro.windows.${flavour}.x86_64.release"
        LIBRARY_OUTPUT_DIRECTORY ${KESTRO_ADDON_DIR}/bin LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/kestro.def)
endforeach()

# The kit host, loading a deliverable with LoadLibrary.
add_executable(kestro_kit_host ${PROJECT_SOURCE_DIR}/tests/kit/kit_host.cpp)
target_include_directories(kestro_kit_host SYSTEM PRIVATE ${KESTRO_GODOT_CPP}/gdextension)
# zlib (libz-mingw-w64-dev), linked in: the host decompresses the class reference as the editor does.
target_link_libraries(kestro_kit_host PRIVATE kestro_flags -static z)
set_target_properties(kestro_kit_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
