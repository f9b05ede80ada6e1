# Reads the one list of wrapped calls (wrap/wrapped_calls.def) and sets, in
# the caller's scope, for each family (MEMORY, DESCRIPTORS):
#   OVRA_<family>_BASE_SYMBOLS  the symbols of the base set
#   OVRA_<family>_SYMBOLS       every symbol of the family (the full set)
#   OVRA_<family>_STUBS         "name=slot" of the lines made as one jump
#   OVRA_<family>_FRAMES        names of the lines written by hand
#   OVRA_<family>_FORWARDED     names of the lines whose platform side is a
#                               forward_ function (the process's own <name>)
#   OVRA_<family>_MARKS         names of the lines written by hand in assembly,
#                               without a slot
function(ovra_read_wrapped_calls def)
  file(STRINGS ${def} lines REGEX "^OVRA_CALL\\(")
  foreach(family MEMORY DESCRIPTORS)
    set(base "")
    set(all "")
    set(stubs "")
    set(frames "")
    set(forwarded "")
    set(marks "")
    foreach(line IN LISTS lines)
      # The type, in parentheses, holds no quote: the platform is the word
      # before the first text.
      if(NOT line MATCHES "^OVRA_CALL\\(([A-Z]+), ([A-Z]+), ([A-Za-z0-9_]+), ([A-Z]+), ([A-Za-z0-9_]+), [A-Za-z0-9_]+, \\([^\"]*\\), ([^,\"]+), \"")
        message(FATAL_ERROR "${def}: cannot read: ${line}")
      endif()
      if(NOT CMAKE_MATCH_1 STREQUAL family)
        continue()
      endif()
      list(APPEND all ${CMAKE_MATCH_3})
      set(name ${CMAKE_MATCH_3})
      set(platform ${CMAKE_MATCH_6})
      if(CMAKE_MATCH_2 STREQUAL "BASE")
        list(APPEND base ${CMAKE_MATCH_3})
      elseif(NOT CMAKE_MATCH_2 STREQUAL "FULL")
        message(FATAL_ERROR "${def}: set must be BASE or FULL: ${line}")
      endif()
      if(CMAKE_MATCH_4 STREQUAL "STUB")
        list(APPEND stubs "${CMAKE_MATCH_3}=${CMAKE_MATCH_5}")
      elseif(CMAKE_MATCH_4 STREQUAL "FRAME")
        list(APPEND frames ${CMAKE_MATCH_3})
      elseif(CMAKE_MATCH_4 STREQUAL "MARK")
        list(APPEND marks ${CMAKE_MATCH_3})
      else()
        message(FATAL_ERROR "${def}: entry must be STUB, FRAME or MARK: ${line}")
      endif()
      if(platform MATCHES "^forward_")
        list(APPEND forwarded ${name})
      endif()
    endforeach()
    set(OVRA_${family}_BASE_SYMBOLS ${base} PARENT_SCOPE)
    set(OVRA_${family}_SYMBOLS ${all} PARENT_SCOPE)
    set(OVRA_${family}_STUBS ${stubs} PARENT_SCOPE)
    set(OVRA_${family}_FRAMES ${frames} PARENT_SCOPE)
    set(OVRA_${family}_FORWARDED ${forwarded} PARENT_SCOPE)
    set(OVRA_${family}_MARKS ${marks} PARENT_SCOPE)
  endforeach()
endfunction()

# "--wrap=a,--wrap=b" for a list of symbols.
function(ovra_wrap_option out)
  list(JOIN ARGN ",--wrap=" joined)
  set(${out} "--wrap=${joined}" PARENT_SCOPE)
endfunction()

# The linker options of a family's set (set: "" for the full set, "_BASE"),
# from what ovra_read_wrapped_calls read: the wrapping of its symbols and,
# in the full set, for each forwarded name, --undefined (a C++ runtime
# linked in statically keeps its definition, though the host's calls to it
# are wrapped) and --export-dynamic-symbol (the library finds it by name).
# Where nothing defines the name (a C host) both do nothing.
function(ovra_link_option out family set)
  ovra_wrap_option(option ${OVRA_${family}${set}_SYMBOLS})
  if(set STREQUAL "")
    foreach(name IN LISTS OVRA_${family}_FORWARDED)
      string(APPEND option ",--undefined=${name},--export-dynamic-symbol=${name}")
    endforeach()
  endif()
  set(${out} "${option}" PARENT_SCOPE)
endfunction()
