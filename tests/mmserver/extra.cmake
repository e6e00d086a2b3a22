# Tests that start kestro-roomservice as a child process need it built first.
if(TARGET kestro-roomservice)
    foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        if(TARGET mmserver_${name})
            add_dependencies(mmserver_${name} kestro-roomservice)
        endif()
    endforeach()
endif()
# The simulation plug-in's room role links the plug-in itself.
if(TARGET mmserver_test_mm_simplugin AND TARGET kestro_roomservice_sim)
    target_link_libraries(mmserver_test_mm_simplugin PRIVATE kestro_roomservice_sim)
endif()
