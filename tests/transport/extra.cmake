# The datagram encryptor's OpenSSL body is not part of Linux deliverables; its test links it.
foreach(t IN ITEMS transport_test_datagram_encryptor transport_test_crypto_vectors)
    if(TARGET ${t})
        target_link_libraries(${t} PRIVATE kestro_datagram_openssl)
    endif()
endforeach()
# The WebSocket client and connection are not part of Linux deliverables; their tests link them.
foreach(t IN ITEMS transport_test_websocket_frames transport_test_websocket_client transport_test_websocket_connect
        transport_test_websocket_peer)
    if(TARGET ${t} AND TARGET kestro_websocket)
        target_link_libraries(${t} PRIVATE kestro_websocket)
    endif()
endforeach()
# The encrypted-datagram peer tests (tests/transport/dgram/) link the variant with datagram
# encryption compiled in, instead of kestro_transport: the two have one class layout but different
# bodies of the same functions, so they must not meet in one executable; these are made here
# rather than by the default loop.
if(TARGET kestro_transport_dgram)
    file(GLOB dgram_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/transport/dgram/test_*.cpp)
    foreach(src IN LISTS dgram_tests)
        get_filename_component(name ${src} NAME_WE)
        set(t transport_dgram_${name})
        add_executable(${t} ${src})
        target_link_libraries(${t} PRIVATE kestro_transport_dgram OpenSSL::Crypto GTest::gtest GTest::gtest_main)
        gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT 300 LABELS transport)
    endforeach()
endif()
# One unit of the layout test sees the classes as the datagram-encryption build does.
if(TARGET transport_test_one_layout)
    target_sources(transport_test_one_layout PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/transport/layout_dgram.cpp)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/transport/layout_dgram.cpp
        TARGET_DIRECTORY transport_test_one_layout PROPERTIES COMPILE_DEFINITIONS KESTRO_DATAGRAM_ENCRYPTION=1)
endif()
# The encrypted-datagram peer against the room service (which carries no client code).
if(TARGET transport_dgram_test_udp_encrypted_roomservice AND TARGET kestro_roomservice)
    target_link_libraries(transport_dgram_test_udp_encrypted_roomservice PRIVATE kestro_roomservice)
endif()
# The Windows WebSocket body over the scripted WinHTTP (tests/transport/winhttp/): it defines the
# same class as kestro_websocket, so these programs link kestro_websocket_winhttp instead.
if(TARGET kestro_websocket_winhttp)
    file(GLOB winhttp_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/transport/winhttp/test_*.cpp)
    foreach(src IN LISTS winhttp_tests)
        get_filename_component(name ${src} NAME_WE)
        set(t transport_winhttp_${name})
        add_executable(${t} ${src})
        target_link_libraries(${t} PRIVATE kestro_websocket_winhttp GTest::gtest GTest::gtest_main)
        gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT 300 LABELS transport)
    endforeach()
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/transport/boringssl/boringssl.cmake)
