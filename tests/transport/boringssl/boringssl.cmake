# The encryptors' EVP body (the payload encryptor's key agreement and the datagram encryptor's
# AES-256-GCM, as Apple builds use them over BoringSSL) against Debian's BoringSSL, with the same
# vector file as every other body. Only BoringSSL's libcrypto is in this program: its headers come
# first and nothing here links OpenSSL's.
set(KESTRO_BORINGSSL_ROOT /usr/include/android CACHE PATH "BoringSSL's headers (android-libboringssl-dev)")
find_library(KESTRO_BORINGSSL_CRYPTO NAMES crypto PATHS /usr/lib/x86_64-linux-gnu/android NO_DEFAULT_PATH)
if(NOT KESTRO_BORINGSSL_CRYPTO OR NOT EXISTS ${KESTRO_BORINGSSL_ROOT}/openssl/base.h)
    message(STATUS "No BoringSSL (android-libboringssl-dev): the encryptors' EVP body runs against OpenSSL only")
    return()
endif()
set(encryption ${PROJECT_SOURCE_DIR}/transport/Internal/Encryption)
file(GLOB boringssl_sources CONFIGURE_DEPENDS ${encryption}/Linux/*.cpp)
add_library(kestro_encryption_boringssl STATIC ${boringssl_sources}
    ${encryption}/DatagramEncryptorOpenSSL.cpp ${encryption}/NonDeterministicRand.cpp
    ${encryption}/PayloadKeyExchange.cpp ${encryption}/DatagramEncryptorShared.cpp)
target_include_directories(kestro_encryption_boringssl SYSTEM BEFORE PUBLIC ${KESTRO_BORINGSSL_ROOT})
target_link_libraries(kestro_encryption_boringssl PUBLIC kestro_common ${KESTRO_BORINGSSL_CRYPTO})
add_executable(transport_test_crypto_vectors_boringssl ${CMAKE_CURRENT_LIST_DIR}/../test_crypto_vectors.cpp)
target_link_libraries(transport_test_crypto_vectors_boringssl PRIVATE kestro_encryption_boringssl
    GTest::gtest GTest::gtest_main)
gtest_discover_tests(transport_test_crypto_vectors_boringssl TEST_PREFIX "BoringSSL." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS transport)
