# The in-process room sits in a file of its own (its namespace shares the singleton's class name).
foreach(t IN ITEMS bridgesim_test_spawner_core)
    if(TARGET ${t})
        target_sources(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bridgesim/core_room.cpp)
    endif()
endforeach()
# The schema reader's test exports its scenes with the editor's exporter.
if(TARGET bridgesim_test_schema_reference_core)
    target_sources(bridgesim_test_schema_reference_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bridgesim/core_room.cpp)
    target_link_libraries(bridgesim_test_schema_reference_core PRIVATE kestro_editor_standin)
endif()
