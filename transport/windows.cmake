# Windows builds of the transport: the shared sources with the Windows bodies beside their
# contracts (Winsock in Internal/Windows/, the WebSocket connection over WinHTTP in
# WebSocket/Windows/). The encryptors' CNG bodies are taken from Internal/Encryption/Windows/
# when present; until then the portable bodies (built-in AES and SHA-256, OpenSSL's GCM) serve.
kestro_glob_sources(KESTRO_TRANSPORT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}
    EXCLUDE "/Apple/" "/Linux/" "DatagramEncryptorOpenSSL" "/WebSocket/")
file(GLOB KESTRO_TRANSPORT_WS ${CMAKE_CURRENT_SOURCE_DIR}/WebSocket/Windows/*.cpp)
list(APPEND KESTRO_TRANSPORT_SOURCES ${KESTRO_TRANSPORT_WS})
file(GLOB KESTRO_TRANSPORT_CNG ${CMAKE_CURRENT_SOURCE_DIR}/Internal/Encryption/Windows/*.cpp)
if(NOT KESTRO_TRANSPORT_CNG)
    file(GLOB KESTRO_TRANSPORT_PORTABLE ${CMAKE_CURRENT_SOURCE_DIR}/Internal/Encryption/Linux/*.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/Internal/Encryption/DatagramEncryptorOpenSSL*.cpp)
    list(APPEND KESTRO_TRANSPORT_SOURCES ${KESTRO_TRANSPORT_PORTABLE})
endif()
add_library(kestro_transport STATIC ${KESTRO_TRANSPORT_SOURCES})
target_link_libraries(kestro_transport PUBLIC kestro_common OpenSSL::Crypto Threads::Threads ws2_32 winhttp bcrypt)
# mingw's GCC 12 at -O3 takes the STUN builders' writes past the 20-byte header (into the
# caller's buffer, which is sized for the whole message) for writes into the header itself.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/Internal/Punchthrough/Stun.cpp
    PROPERTIES COMPILE_OPTIONS "-Wno-stringop-overflow;-Wno-array-bounds")
