# Windows builds of the transport: the bodies of Windows builds lie beside their contracts in
# Windows/ folders. kestro_encryption_windows holds the CNG payload and datagram encryptors and
# the CNG random source, over the cross-built libcrypto's big numbers.
file(GLOB_RECURSE KESTRO_ENCRYPTION_WINDOWS_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/Internal/Encryption/Windows/*.cpp)
# The payload encryptor's key exchange is shared with the other platforms' bodies.
list(APPEND KESTRO_ENCRYPTION_WINDOWS_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Internal/Encryption/PayloadKeyExchange.cpp)
# So is the random source's platform-neutral part over the CNG body.
list(APPEND KESTRO_ENCRYPTION_WINDOWS_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Internal/Encryption/NonDeterministicRand.cpp)
# So are the datagram encryptor's platform-neutral steps.
list(APPEND KESTRO_ENCRYPTION_WINDOWS_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/Internal/Encryption/DatagramEncryptorShared.cpp)
add_library(kestro_encryption_windows STATIC ${KESTRO_ENCRYPTION_WINDOWS_SOURCES})
target_link_libraries(kestro_encryption_windows PUBLIC kestro_common OpenSSL::Crypto bcrypt)

# kestro_transport: the shared sources, Winsock (Internal/Windows/), the WebSocket connection over
# WinHTTP (WebSocket/Windows/) and the CNG encryptors above, in place of the POSIX and Linux bodies.
kestro_glob_sources(KESTRO_TRANSPORT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}
    EXCLUDE "/Apple/" "/Linux/" "/Encryption/Windows/" "DatagramEncryptorOpenSSL" "/WebSocket/"
    "/Encryption/NonDeterministicRand\\.cpp$" "/Encryption/PayloadKeyExchange\\.cpp$"
    "/Encryption/DatagramEncryptorShared\\.cpp$")
file(GLOB KESTRO_TRANSPORT_WS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/WebSocket/Windows/*.cpp)
list(APPEND KESTRO_TRANSPORT_SOURCES ${KESTRO_TRANSPORT_WS})
add_library(kestro_transport STATIC ${KESTRO_TRANSPORT_SOURCES})
target_link_libraries(kestro_transport PUBLIC kestro_common kestro_encryption_windows OpenSSL::Crypto Threads::Threads
    ws2_32 winhttp bcrypt)
# mingw's GCC 12 at -O3 takes the STUN builders' writes past the 20-byte header (into the
# caller's buffer, which is sized for the whole message) for writes into the header itself.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/Internal/Punchthrough/Stun.cpp
    PROPERTIES COMPILE_OPTIONS "-Wno-stringop-overflow;-Wno-array-bounds")
