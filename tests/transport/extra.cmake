# The datagram encryptor's OpenSSL body is not part of Linux deliverables; its test links it.
if(TARGET transport_test_datagram_encryptor)
    target_link_libraries(transport_test_datagram_encryptor PRIVATE kestro_datagram_openssl)
endif()
# The WebSocket client and connection are not part of Linux deliverables; their tests link them.
foreach(t IN ITEMS transport_test_websocket_frames transport_test_websocket_client transport_test_websocket_connect
        transport_test_websocket_peer)
    if(TARGET ${t} AND TARGET kestro_websocket)
        target_link_libraries(${t} PRIVATE kestro_websocket)
    endif()
endforeach()
