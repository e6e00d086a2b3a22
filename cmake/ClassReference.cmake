# The class reference of the runtime classes, in the editor's help order, compressed at build time
# into the editor tooling (the template deliverable carries none). Sets <out_var> to the generated
# source, made in <out_dir>.
function(kestro_class_reference out_var out_dir)
    set(docs Kestro KestroAuthValues KestroClientProcessor KestroInterestArea KestroPlayer
        KestroReplicationConfig KestroReplicator KestroRoom KestroRoomListing KestroRoomOptions KestroRpcInfo
        KestroRpcResult KestroServerReplicator KestroSharedReplicator KestroSpawner KestroStateResetInfo)
    list(TRANSFORM docs PREPEND ${PROJECT_SOURCE_DIR}/doc_classes/)
    list(TRANSFORM docs APPEND .xml)
    set(reference ${out_dir}/kestro_class_reference.gen.inc)
    add_custom_command(OUTPUT ${reference}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/compress_class_reference.py ${reference} ${docs}
        DEPENDS ${PROJECT_SOURCE_DIR}/cmake/compress_class_reference.py ${docs}
        COMMENT "Compressing the class reference" VERBATIM)
    set(${out_var} ${reference} PARENT_SCOPE)
endfunction()
