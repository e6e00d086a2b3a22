# These tests start kestro-roomservice and kestro-player processes: both are built first.
foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    if(TARGET players_${name})
        add_dependencies(players_${name} kestro-roomservice kestro-player)
    endif()
endforeach()
