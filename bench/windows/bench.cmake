# Windows builds' benchmarks (Google Benchmark from Debian's source), run under wine.
foreach(pair IN ITEMS bench_windows_text:kestro_common bench_windows_cng:kestro_encryption_windows)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 name)
    list(GET pair 1 lib)
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
    target_link_libraries(${name} PRIVATE ${lib} benchmark::benchmark)
endforeach()
# The WebSocket send queue's take with 10^4 queued against 100, in the Windows body itself.
add_executable(bench_ws_dequeue ${PROJECT_SOURCE_DIR}/bench/bench_ws_dequeue.cpp)
target_link_libraries(bench_ws_dequeue PRIVATE kestro_transport benchmark::benchmark)
