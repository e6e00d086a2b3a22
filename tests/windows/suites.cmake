# The matchmaking, session and simulation suites through the Windows bodies. Suites that need a
# room service run against the native one in tests/windows/test_win_*; these need none, or only
# the in-process simulation room.

# Builders are checked against the room service's reader, which the lane does not cross-build.
file(GLOB mm_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/matchmaking/test_*.cpp)
list(FILTER mm_tests EXCLUDE REGEX "/test_builders\\.cpp$")
foreach(src IN LISTS mm_tests)
    get_filename_component(n ${src} NAME_WE)
    kestro_add_wine_test(windows_matchmaking_${n} SOURCES ${src} LIBS kestro_matchmaking)
endforeach()

file(GLOB session_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/session/test_*.cpp)
foreach(src IN LISTS session_tests)
    get_filename_component(n ${src} NAME_WE)
    kestro_add_wine_test(windows_session_${n} SOURCES ${src} LIBS kestro_session)
endforeach()

# The simulation room's plug-in is plain code over bytes: cross-built here for the in-process room
# (the room service's sockets and main stay native).
file(GLOB lane_sim_plugin CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/roomservice/Simulation/*.cpp)
add_library(kestro_lane_roomservice_sim STATIC ${lane_sim_plugin})
target_link_libraries(kestro_lane_roomservice_sim PUBLIC kestro_flags nlohmann_json::nlohmann_json)
add_library(kestro_lane_testkit_sim STATIC ${CMAKE_CURRENT_SOURCE_DIR}/testkit/sim/SimTestRoom.cpp)
target_link_libraries(kestro_lane_testkit_sim PUBLIC kestro_simulation kestro_lane_roomservice_sim)

file(GLOB sim_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/simulation/test_*.cpp)
# (The plug-in's events against the Python reference stay on the native lanes, as the codecs' do.)
list(FILTER sim_tests EXCLUDE REGEX "/test_sim_plugin\\.cpp$")
foreach(src IN LISTS sim_tests)
    get_filename_component(n ${src} NAME_WE)
    kestro_add_wine_test(windows_simulation_${n} SOURCES ${src} LIBS kestro_simulation kestro_lane_testkit_sim)
endforeach()
