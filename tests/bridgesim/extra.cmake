# The in-process room sits in a file of its own (its namespace shares the singleton's class name).
foreach(t IN ITEMS bridgesim_test_spawner_core)
    if(TARGET ${t})
        target_sources(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bridgesim/core_room.cpp)
    endif()
endforeach()
