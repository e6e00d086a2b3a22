# Links a benchmark that this configuration builds.
function(kestro_bench_link target)
    if(TARGET ${target})
        target_link_libraries(${target} PRIVATE ${ARGN})
    endif()
endfunction()
# A benchmark between player processes and our room service: built only where both are.
function(kestro_bench_with_players target)
    if(NOT TARGET ${target})
        return()
    endif()
    if(TARGET kestro-player AND TARGET kestro-roomservice AND TARGET kestro_players)
        target_link_libraries(${target} PRIVATE kestro_players kestro_testkit)
        target_compile_definitions(${target} PRIVATE
            KESTRO_BENCH_PLAYER="$<TARGET_FILE:kestro-player>" KESTRO_BENCH_ROOMSERVICE="$<TARGET_FILE:kestro-roomservice>")
        add_dependencies(${target} kestro-player kestro-roomservice)
    else()
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
endfunction()
# msgpack-c++ (header-only) as the yardstick of the serialization benchmark.
if(TARGET bench_serialization)
    target_compile_definitions(bench_serialization PRIVATE MSGPACK_NO_BOOST)
endif()
# ENet (Debian's libenet-dev, no CMake package; pkg-config when present) as the reliable-UDP yardstick.
if(TARGET bench_rudp_enet)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
        pkg_check_modules(KESTRO_ENET QUIET IMPORTED_TARGET libenet)
    endif()
    if(TARGET PkgConfig::KESTRO_ENET)
        target_link_libraries(bench_rudp_enet PRIVATE PkgConfig::KESTRO_ENET)
    else()
        target_link_libraries(bench_rudp_enet PRIVATE enet)
    endif()
endif()
# The session layer's benchmark.
kestro_bench_link(bench_session kestro_session)
# The engine bridge on our engine stand-in: the matchmaker's frame and the value conversion.
kestro_bench_link(bench_bridge_matchmaker kestro_bridge_standin kestro_roomservice_match)
kestro_bench_link(bench_bridge_values kestro_bridge_standin)
# The matchmaking client against the room service's matchmaking roles.
kestro_bench_link(bench_mm_connect kestro_matchmaking kestro_roomservice_match)
# The session client's room, event and lobby side.
kestro_bench_link(bench_session_rooms kestro_session)
kestro_bench_link(bench_session_events kestro_session)
# Room events raised by the matchmaking client against the transport sending the same operation.
kestro_bench_link(bench_mm_events kestro_matchmaking kestro_roomservice_match)
# Room snapshots of a client in a room of the room service's matchmaking roles.
kestro_bench_link(bench_room_snapshot kestro_session kestro_roomservice_match)
# The WebSocket send queue is part of the Windows WebSocket body, built natively for tests.
if(TARGET bench_ws_dequeue AND TARGET kestro_websocket_winhttp)
    target_link_libraries(bench_ws_dequeue PRIVATE kestro_websocket_winhttp)
endif()
# The engine bridge's property codec on the engine stand-in.
kestro_bench_link(bench_property_codec kestro_bridge_standin)
kestro_bench_link(bench_state_exchange kestro_bridge_standin)
# A spawner's receiving side on the engine stand-in.
kestro_bench_link(bench_spawner kestro_bridge_standin)
# Interest areas and input slices on the engine stand-in.
foreach(target bench_interest_area bench_input_slices)
    if(TARGET ${target})
        target_link_libraries(${target} PRIVATE kestro_bridge_standin)
    endif()
endforeach()
# The singleton's frame driver in a room of the in-process room service with the simulation plug-in.
if(TARGET bench_bridge_frame)
    target_sources(bench_bridge_frame PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/room_service_in_process.cpp)
    target_link_libraries(bench_bridge_frame PRIVATE kestro_bridge_standin kestro_roomservice_match kestro_roomservice_sim)
endif()
# Smoothing between two player processes through the fault proxy in front of the room service.
kestro_bench_with_players(bench_replication_proxy)
# The singleton's frame with waiting remote objects and with the debugger's statistics.
if(TARGET bench_bridge_core_events)
    target_sources(bench_bridge_core_events PRIVATE ${PROJECT_SOURCE_DIR}/tests/bridge/in_process_room.cpp)
    target_link_libraries(bench_bridge_core_events PRIVATE kestro_bridge_standin)
endif()
# The editor tooling on the engine stand-in.
kestro_bench_link(bench_editor_tools kestro_editor_standin)
# Script RPCs through the singleton on our engine stand-in, in the in-process plug-in room.
if(TARGET bench_bridge_rpc)
    target_sources(bench_bridge_rpc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bridge_rpc_singleton.cpp)
    target_link_libraries(bench_bridge_rpc PRIVATE kestro_bridge_standin kestro_testkit_sim)
endif()
# The forecast of a rigid body between two player processes through the fault proxy.
kestro_bench_with_players(bench_forecast_proxy)
