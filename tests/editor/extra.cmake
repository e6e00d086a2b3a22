# The class-reference skeleton printer, for writing documents of new bindings.
add_executable(kestro-doc-skeleton ${CMAKE_CURRENT_SOURCE_DIR}/editor/doc_skeleton.cpp)
target_link_libraries(kestro-doc-skeleton PRIVATE kestro_bridge_standin)
