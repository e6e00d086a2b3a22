# The scripted session client's operations are coroutine templates, which clang 14 cannot emit under
# its function sanitizer ("Cannot represent a difference across sections"); the check stays on for
# everything else.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND KESTRO_SANITIZE MATCHES "undefined" AND TARGET bridge_test_matchmaker)
    target_compile_options(bridge_test_matchmaker PRIVATE -fno-sanitize=function)
endif()
