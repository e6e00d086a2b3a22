# The transport's Windows bodies against the native room service: one service plain (UDP, TCP and
# WebSocket), one whose UDP clients seal their datagrams with the secret the test also uses.
if(KESTRO_HOST_ROOMSERVICE AND TARGET kestro_transport)
    set(state ${CMAKE_BINARY_DIR}/lane-state-transport)
    set(sealed ${CMAKE_BINARY_DIR}/lane-state-sealed)
    add_test(NAME windows_transport_services_start COMMAND sh -c
        "sh '${CMAKE_CURRENT_SOURCE_DIR}/windows/roomservice-fixture.sh' start '${state}' '${KESTRO_HOST_ROOMSERVICE}' --tcp --ws && sh '${CMAKE_CURRENT_SOURCE_DIR}/windows/roomservice-fixture.sh' start '${sealed}' '${KESTRO_HOST_ROOMSERVICE}' --datagram-secret 101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f")
    add_test(NAME windows_transport_services_stop COMMAND sh -c
        "sh '${CMAKE_CURRENT_SOURCE_DIR}/windows/roomservice-fixture.sh' stop '${state}'; sh '${CMAKE_CURRENT_SOURCE_DIR}/windows/roomservice-fixture.sh' stop '${sealed}'")
    set_tests_properties(windows_transport_services_start PROPERTIES FIXTURES_SETUP transport_services TIMEOUT 30 LABELS windows)
    set_tests_properties(windows_transport_services_stop PROPERTIES FIXTURES_CLEANUP transport_services LABELS windows)
    kestro_add_wine_test(windows_transport_test_win_transport SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_win_transport.cpp
        LIBS kestro_transport)
    if(TARGET windows_transport_test_win_transport)
        set_tests_properties(windows_transport_test_win_transport PROPERTIES
            FIXTURES_REQUIRED "wine;transport_services"
            ENVIRONMENT "KESTRO_ROOMSERVICE_OUT=${state}/roomservice.out;KESTRO_ROOMSERVICE_SEALED_OUT=${sealed}/roomservice.out")
    endif()
endif()

# The WinHTTP body on its own against the scripted WebSocket server (python3-websockets).
if(TARGET kestro_transport AND EXISTS /usr/bin/python3)
    set(wsstate ${CMAKE_BINARY_DIR}/lane-state-ws)
    add_test(NAME windows_ws_server_start COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/ws-fixture.sh start ${wsstate}
        /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/transport/ws_roomservice.py)
    add_test(NAME windows_ws_server_stop COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/ws-fixture.sh stop ${wsstate})
    set_tests_properties(windows_ws_server_start PROPERTIES FIXTURES_SETUP ws_server TIMEOUT 60 LABELS windows)
    set_tests_properties(windows_ws_server_stop PROPERTIES FIXTURES_CLEANUP ws_server LABELS windows)
    kestro_add_wine_test(windows_transport_test_win_websocket SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_win_websocket.cpp
        LIBS kestro_transport)
    if(TARGET windows_transport_test_win_websocket)
        set_tests_properties(windows_transport_test_win_websocket PROPERTIES
            FIXTURES_REQUIRED "wine;ws_server" ENVIRONMENT "KESTRO_WS_SERVER_OUT=${wsstate}/ws.out")
    endif()
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/windows/suites.cmake)

# The matchmaking client, the session layer and the simulation core against the native room
# service's matchmaking roles with the simulation plug-in; verbose, so the test reads the inits.
if(KESTRO_HOST_ROOMSERVICE AND TARGET kestro_simulation_sorvic)
    set(mmstate ${CMAKE_BINARY_DIR}/lane-state-rooms)
    add_test(NAME windows_rooms_service_start COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/roomservice-fixture.sh
        start ${mmstate} ${KESTRO_HOST_ROOMSERVICE} --matchmaking --sim-plugin --verbose)
    add_test(NAME windows_rooms_service_stop COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/roomservice-fixture.sh
        stop ${mmstate})
    set_tests_properties(windows_rooms_service_start PROPERTIES FIXTURES_SETUP rooms_service TIMEOUT 30 LABELS windows)
    set_tests_properties(windows_rooms_service_stop PROPERTIES FIXTURES_CLEANUP rooms_service LABELS windows)
    kestro_add_wine_test(windows_rooms_test_win_rooms SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_win_rooms.cpp
        LIBS kestro_simulation_sorvic kestro_session kestro_matchmaking)
    set_tests_properties(windows_rooms_test_win_rooms PROPERTIES
        FIXTURES_REQUIRED "wine;rooms_service" ENVIRONMENT "KESTRO_ROOMSERVICE_OUT=${mmstate}/roomservice.out")
endif()

# The Windows deliverables: only the entry exported, only system DLLs imported, and the kit host,
# cross-built, loads each under wine and finds the registrations the Linux deliverables make.
if(TARGET kestro_editor AND TARGET kestro_template_debug)
    find_program(KESTRO_MINGW_OBJDUMP NAMES ${KESTRO_MINGW_TRIPLE}-objdump REQUIRED)
    find_program(KESTRO_MINGW_NM NAMES ${KESTRO_MINGW_TRIPLE}-nm REQUIRED)
    foreach(flavour editor template_debug)
        if(flavour STREQUAL "editor")
            set(editor ON)
        else()
            set(editor OFF)
        endif()
        add_test(NAME windows_deliverable_dll_${flavour}
            COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kestro_${flavour}> -DOBJDUMP=${KESTRO_MINGW_OBJDUMP}
                -DNM=${KESTRO_MINGW_NM} -DEDITOR=${editor} -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll.cmake)
        set_tests_properties(windows_deliverable_dll_${flavour} PROPERTIES LABELS windows)
        add_test(NAME windows_kit_host_${flavour} COMMAND kestro_kit_host Z:$<TARGET_FILE:kestro_${flavour}>)
        set_tests_properties(windows_kit_host_${flavour} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120 LABELS windows
            PASS_REGULAR_EXPRESSION "classes and the singleton registered in order")
    endforeach()
    # The check fails on a program that exports no entry.
    add_test(NAME windows_deliverable_dll_check_refuses_no_entry
        COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kestro_kit_host> -DOBJDUMP=${KESTRO_MINGW_OBJDUMP}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll.cmake)
    # Passes only on the check's own refusal, not on any other failure.
    set_tests_properties(windows_deliverable_dll_check_refuses_no_entry PROPERTIES
        PASS_REGULAR_EXPRESSION "exports 0 name" LABELS windows)
endif()
