# The method table: methods.tbl is turned into C++ in the build folder whenever the
# table or its generator changes; a small program built from the same output
# prints the web client's web/src/proto.gen.ts, which the build checks.
set(qm_methods_out ${CMAKE_CURRENT_BINARY_DIR}/gen)
add_custom_command(
  OUTPUT ${qm_methods_out}/proto/methods_gen.hpp ${qm_methods_out}/proto/methods_gen.cpp
         ${qm_methods_out}/proto/records_ts_gen.cpp
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/gen/methods.py
          ${CMAKE_CURRENT_SOURCE_DIR}/methods.tbl ${qm_methods_out}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gen/methods.py ${CMAKE_CURRENT_SOURCE_DIR}/methods.tbl
  COMMENT "Generating the RPC method table"
  VERBATIM)
set(QM_PROTO_GENERATED ${qm_methods_out}/proto/methods_gen.hpp ${qm_methods_out}/proto/methods_gen.cpp)
# qm_proto exists only once the including file has called qm_package.
cmake_language(DEFER CALL target_include_directories qm_proto PUBLIC ${qm_methods_out})
# The table tests run the generator on bad tables with the same interpreter.
cmake_language(DEFER CALL cmake_language EVAL CODE "
  if(TARGET qm_proto_test)
    target_compile_definitions(qm_proto_test PRIVATE QM_PYTHON=\"${Python3_EXECUTABLE}\")
  endif()")

# The TypeScript view. Every build compiles it, so a records line that names a
# missing record or a wrong header fails the build whether or not the web client
# is built. web/src/proto.gen.ts is committed (the web client type-checks without
# a C++ build); every build checks it is what this program prints, and the
# target web_types (`make web-types`) writes it again.
add_executable(qm_proto_ts ${qm_methods_out}/proto/records_ts_gen.cpp)
target_include_directories(qm_proto_ts PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen ${qm_methods_out})
target_link_libraries(qm_proto_ts PRIVATE qm_json nlohmann_json::nlohmann_json ${QM_FMT})
# One file that walks every record: unoptimised and uninstrumented it builds in a
# fraction of the time and memory.
target_compile_options(qm_proto_ts PRIVATE -O0 -fno-sanitize=all)
set(QM_PROTO_TS ${CMAKE_SOURCE_DIR}/web/src/proto.gen.ts CACHE INTERNAL "the web client's generated method table")
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/proto_ts.stamp
  COMMAND qm_proto_ts --check ${QM_PROTO_TS}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/proto_ts.stamp
  DEPENDS qm_proto_ts ${QM_PROTO_TS}
  COMMENT "Checking web/src/proto.gen.ts"
  VERBATIM)
add_custom_target(qm_proto_ts_file ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/proto_ts.stamp)
add_custom_target(web_types
  COMMAND qm_proto_ts ${QM_PROTO_TS}
  DEPENDS qm_proto_ts
  COMMENT "Writing web/src/proto.gen.ts"
  VERBATIM)
