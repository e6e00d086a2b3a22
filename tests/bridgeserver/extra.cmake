# These tests start kestro-roomservice as a child process: it is built first.
if(TARGET kestro-roomservice)
    foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        if(TARGET bridgeserver_${name})
            add_dependencies(bridgeserver_${name} kestro-roomservice)
        endif()
    endforeach()
endif()
# RPC tests reach the singleton's client through a unit of their own.
if(TARGET bridgeserver_test_rpc_room)
    target_sources(bridgeserver_test_rpc_room PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bridgeserver/singleton_access.cpp)
endif()
