# The test-only injection hooks never reach the library the deliverables link.
add_test(NAME sessclient_hooks_only_in_test_builds
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kestro_session> -DTESTING=$<TARGET_FILE:kestro_session_testing>
        -DNM=${CMAKE_NM} -P ${CMAKE_CURRENT_SOURCE_DIR}/sessclient/check_test_hooks.cmake)
set_tests_properties(sessclient_hooks_only_in_test_builds PROPERTIES LABELS sessclient)
