# The benchmark runs the reader program itself, as a user does.
if(TARGET camscope_reader)
  target_compile_definitions(${name} PRIVATE "CAMSCOPE_READER_PATH=\"$<TARGET_FILE:camscope_reader>\"")
  add_dependencies(${name} camscope_reader)
endif()
