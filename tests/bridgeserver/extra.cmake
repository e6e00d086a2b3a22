# These tests start kestro-roomservice as a child process: it is built first.
if(TARGET kestro-roomservice)
    foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        if(TARGET bridgeserver_${name})
            add_dependencies(bridgeserver_${name} kestro-roomservice)
        endif()
    endforeach()
endif()
