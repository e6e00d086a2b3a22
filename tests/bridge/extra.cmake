# The scripted session client's operations are coroutine templates, which clang 14 cannot emit under
# its function sanitizer ("Cannot represent a difference across sections"); the check stays on for
# everything else.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND KESTRO_SANITIZE MATCHES "undefined" AND TARGET bridge_test_matchmaker)
    target_compile_options(bridge_test_matchmaker PRIVATE -fno-sanitize=function)
endif()
# The singleton's core-event handlers against the in-process room with the room plug-in.
foreach(t bridge_test_core_events bridge_test_debugger_stats)
    if(TARGET ${t} AND TARGET kestro_testkit_sim)
        target_sources(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bridge/in_process_room.cpp)
        target_link_libraries(${t} PRIVATE kestro_testkit_sim)
    endif()
endforeach()

# The bound-object lifetime test runs a real simulation client in the in-process room.
if(TARGET bridge_test_bound_object_lifetime AND TARGET kestro_testkit_sim)
    target_link_libraries(bridge_test_bound_object_lifetime PRIVATE kestro_testkit_sim)
endif()
