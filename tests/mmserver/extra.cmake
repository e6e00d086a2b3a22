# Tests that start kestro-roomservice as a child process need it built first.
if(TARGET kestro-roomservice)
    foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        if(TARGET mmserver_${name})
            add_dependencies(mmserver_${name} kestro-roomservice)
        endif()
    endforeach()
endif()
