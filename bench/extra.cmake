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
if(TARGET bench_session)
    target_link_libraries(bench_session PRIVATE kestro_session)
endif()
# The matchmaking client against the room service's matchmaking roles.
if(TARGET bench_mm_connect)
    target_link_libraries(bench_mm_connect PRIVATE kestro_matchmaking kestro_roomservice_match)
endif()
# The session client's room, event and lobby side.
if(TARGET bench_session_rooms)
    target_link_libraries(bench_session_rooms PRIVATE kestro_session)
endif()
if(TARGET bench_session_events)
    target_link_libraries(bench_session_events PRIVATE kestro_session)
endif()
# Room events raised by the matchmaking client against the transport sending the same operation.
if(TARGET bench_mm_events)
    target_link_libraries(bench_mm_events PRIVATE kestro_matchmaking kestro_roomservice_match)
endif()
# Room snapshots of a client in a room of the room service's matchmaking roles.
if(TARGET bench_room_snapshot)
    target_link_libraries(bench_room_snapshot PRIVATE kestro_session kestro_roomservice_match)
endif()
# The engine bridge's property codec on the engine stand-in.
if(TARGET bench_property_codec)
    target_link_libraries(bench_property_codec PRIVATE kestro_bridge_standin)
endif()
