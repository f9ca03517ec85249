# The method table: methods.tbl is turned into C++ in the build folder whenever the
# table or its generator changes.
set(qm_methods_out ${CMAKE_CURRENT_BINARY_DIR}/gen)
add_custom_command(
  OUTPUT ${qm_methods_out}/proto/methods_gen.hpp ${qm_methods_out}/proto/methods_gen.cpp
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
