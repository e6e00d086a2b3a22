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
