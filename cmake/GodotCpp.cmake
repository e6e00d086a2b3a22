# The engine's binding kit, built as a static library in this build tree from a checkout the user
# points KESTRO_GODOT_CPP at. The checkout is read-only: nothing is generated or written there.
if(NOT EXISTS ${KESTRO_GODOT_CPP}/include/godot_cpp/godot.hpp OR NOT EXISTS ${KESTRO_GODOT_CPP}/gen/include)
    message(FATAL_ERROR "KESTRO_GODOT_CPP=${KESTRO_GODOT_CPP} is not a binding kit with generated bindings "
                        "(expected include/godot_cpp/godot.hpp and gen/include)")
endif()
file(GLOB_RECURSE _godot_cpp_sources CONFIGURE_DEPENDS
    ${KESTRO_GODOT_CPP}/src/*.cpp ${KESTRO_GODOT_CPP}/gen/src/*.cpp)
add_library(godot_cpp STATIC ${_godot_cpp_sources})
target_include_directories(godot_cpp SYSTEM PUBLIC
    ${KESTRO_GODOT_CPP}/include ${KESTRO_GODOT_CPP}/gen/include ${KESTRO_GODOT_CPP}/gdextension)
target_compile_definitions(godot_cpp PUBLIC DEBUG_ENABLED DEBUG_METHODS_ENABLED)
# Third-party code: its warnings are not ours to fix, and sanitizers have no place in a plug-in.
target_compile_options(godot_cpp PRIVATE -w)
set_target_properties(godot_cpp PROPERTIES CXX_VISIBILITY_PRESET hidden)

# A host of our own that loads a deliverable and boots it through the kit's real entry path,
# recording what the extension registers (tests/kit/kit_host.cpp; run by scripts/test.sh).
add_executable(kestro_kit_host ${PROJECT_SOURCE_DIR}/tests/kit/kit_host.cpp)
target_include_directories(kestro_kit_host SYSTEM PRIVATE ${KESTRO_GODOT_CPP}/gdextension)
target_link_libraries(kestro_kit_host PRIVATE kestro_flags ${CMAKE_DL_LIBS})
# The class reference it hands the editor help is one zlib stream.
find_package(ZLIB REQUIRED)
target_link_libraries(kestro_kit_host PRIVATE ZLIB::ZLIB)
set_target_properties(kestro_kit_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
