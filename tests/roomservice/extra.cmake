# Tests that start kestro-roomservice as a child process need it built first.
if(TARGET kestro-roomservice)
    foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        if(TARGET roomservice_${name})
            add_dependencies(roomservice_${name} kestro-roomservice)
        endif()
    endforeach()
endif()

# The demo smoke test runs the built demo, which starts the built room service process.
if(TARGET roomservice_test_demo_smoke AND TARGET kestro-demo AND TARGET kestro-roomservice)
    add_dependencies(roomservice_test_demo_smoke kestro-demo kestro-roomservice)
    target_compile_definitions(roomservice_test_demo_smoke PRIVATE
        KESTRO_DEMO_EXECUTABLE="$<TARGET_FILE:kestro-demo>"
        KESTRO_ROOMSERVICE_EXECUTABLE="$<TARGET_FILE:kestro-roomservice>")
endif()

# The README example test builds the README's own code block: the part before "// each frame:" sets
# up a client (its address replaced by the test's room service), the part after runs once per frame.
if(TARGET roomservice_test_readme_example)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
    file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
    string(FIND "${readme}" "```cpp\n" begin)
    if(begin LESS 0)
        message(FATAL_ERROR "README.md has no C++ example block")
    endif()
    math(EXPR begin "${begin} + 7")
    string(SUBSTRING "${readme}" ${begin} -1 rest)
    string(FIND "${rest}" "```" end)
    string(SUBSTRING "${rest}" 0 ${end} block)
    string(FIND "${block}" "Listener listener;" setup)
    string(FIND "${block}" "// each frame:" frame)
    string(FIND "${block}" "L\"127.0.0.1:5055\"" addr)
    if(setup LESS 0 OR frame LESS 0 OR addr LESS 0)
        message(FATAL_ERROR "README.md's example no longer has its listener, its address or its frame part")
    endif()
    string(SUBSTRING "${block}" 0 ${setup} decls)
    math(EXPR setup_len "${frame} - ${setup}")
    string(SUBSTRING "${block}" ${setup} ${setup_len} body)
    string(SUBSTRING "${block}" ${frame} -1 per_frame)
    string(REPLACE "L\"127.0.0.1:5055\"" "address" body "${body}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_example/declarations.inc "${decls}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_example/setup.inc "${body}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_example/frame.inc "${per_frame}")
    target_include_directories(roomservice_test_readme_example PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/readme_example)
endif()

# The WebSocket endpoint's peer test drives it with the project's WebSocket transport (test-only).
if(TARGET roomservice_test_rs_websocket_peer AND TARGET kestro_websocket)
    target_link_libraries(roomservice_test_rs_websocket_peer PRIVATE kestro_websocket)
endif()
