# The tool's core, the tool itself (run as a child for its peak memory) and
# two modules with DWARF to symbolise.
if(TARGET leak_report)
  target_link_libraries(${name} PRIVATE leak_report_symbols)
  target_compile_definitions(${name} PRIVATE
    "LEAK_REPORT_PATH=\"$<TARGET_FILE:leak_report>\""
    "LEAK_REPORT_MODULES=\"$<TARGET_FILE:leak_report>:$<TARGET_FILE:ovracamera_dbg>\"")
  add_dependencies(${name} leak_report)
else()
  target_compile_definitions(${name} PRIVATE LEAK_REPORT_MISSING=1)
endif()
