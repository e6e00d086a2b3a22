# The exports check itself, on two small libraries linked with the deliverables' export list: one
# with the entry passes, one without it must be refused when the entry is required.
foreach(fixture with_entry without_entry)
    add_library(deliverable_fixture_${fixture} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/deliverable/fixture.cpp)
    set_target_properties(deliverable_fixture_${fixture} PROPERTIES CXX_VISIBILITY_PRESET hidden
        LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/exports.map)
    target_link_options(deliverable_fixture_${fixture} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/exports.map)
endforeach()
target_compile_definitions(deliverable_fixture_with_entry PRIVATE KESTRO_FIXTURE_ENTRY=1)
add_test(NAME deliverable_exports_check_accepts_the_entry
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:deliverable_fixture_with_entry> -DNM=${CMAKE_NM} -DENTRY=ON
        -P ${CMAKE_CURRENT_SOURCE_DIR}/deliverable/check_exports.cmake)
add_test(NAME deliverable_exports_check_refuses_a_missing_entry
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:deliverable_fixture_without_entry> -DNM=${CMAKE_NM} -DENTRY=ON
        -P ${CMAKE_CURRENT_SOURCE_DIR}/deliverable/check_exports.cmake)
# Passes only on the check's own refusal, not on any other failure.
set_tests_properties(deliverable_exports_check_refuses_a_missing_entry PROPERTIES
    PASS_REGULAR_EXPRESSION "entry kestro_init not exported")
set_tests_properties(deliverable_exports_check_accepts_the_entry deliverable_exports_check_refuses_a_missing_entry
    PROPERTIES LABELS deliverable)
