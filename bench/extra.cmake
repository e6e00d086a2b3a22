# msgpack-c++ (header-only) as the yardstick of the serialization benchmark.
if(TARGET bench_serialization)
    target_compile_definitions(bench_serialization PRIVATE MSGPACK_NO_BOOST)
endif()
