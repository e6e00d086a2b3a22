# Windows builds' benchmarks (Google Benchmark from Debian's source), run under wine.
foreach(pair IN ITEMS bench_windows_text:kestro_common bench_windows_cng:kestro_encryption_windows)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 name)
    list(GET pair 1 lib)
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
    target_link_libraries(${name} PRIVATE ${lib} benchmark::benchmark)
endforeach()
