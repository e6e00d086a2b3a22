# The datagram encryptor's OpenSSL body is not part of Linux deliverables; its test links it.
if(TARGET transport_test_datagram_encryptor)
    target_link_libraries(transport_test_datagram_encryptor PRIVATE kestro_datagram_openssl)
endif()
