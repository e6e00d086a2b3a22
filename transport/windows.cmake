# Windows builds of the transport: the bodies of Windows builds lie beside their contracts in
# Windows/ folders. kestro_encryption_windows holds the CNG payload and datagram encryptors and
# the CNG random source, over the cross-built libcrypto's big numbers.
file(GLOB_RECURSE KESTRO_ENCRYPTION_WINDOWS_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/Internal/Encryption/Windows/*.cpp)
add_library(kestro_encryption_windows STATIC ${KESTRO_ENCRYPTION_WINDOWS_SOURCES})
target_link_libraries(kestro_encryption_windows PUBLIC kestro_common OpenSSL::Crypto bcrypt)
