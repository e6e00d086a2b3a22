# Tests that start kestro-roomservice as a child process need it built first.
if(TARGET kestro-roomservice)
    foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        if(TARGET roomservice_${name})
            add_dependencies(roomservice_${name} kestro-roomservice)
        endif()
    endforeach()
endif()
