# ovracamera_dbg_wrap(<target> [MEMORY] [DESCRIPTORS])
#
# Adds the linker's symbol-wrapping options to <target> alone, so that the
# calls its own objects make reach the library's tracers:
#   MEMORY       malloc, calloc, realloc, free
#   DESCRIPTORS  open, pipe, socket, mmap, close, and the aliases that
#                fortified (open -> __open_2) and 64-bit-offset builds
#                (open64, mmap64, __open64_2) call instead
# With neither keyword, both sets are wrapped. The target must also link
# ovracamera_dbg::ovracamera_dbg. Libraries the target links are not
# wrapped: only the target's own objects are.
set(OVRACAMERA_DBG_WRAP_MEMORY
  "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free")
set(OVRACAMERA_DBG_WRAP_DESCRIPTORS
  "LINKER:--wrap=open,--wrap=open64,--wrap=__open_2,--wrap=__open64_2,--wrap=pipe,--wrap=socket,--wrap=mmap,--wrap=mmap64,--wrap=close")

function(ovracamera_dbg_wrap target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "MEMORY;DESCRIPTORS" "" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ovracamera_dbg_wrap: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "ovracamera_dbg_wrap: ${target} is not a target")
  endif()
  if(NOT ARG_MEMORY AND NOT ARG_DESCRIPTORS)
    set(ARG_MEMORY ON)
    set(ARG_DESCRIPTORS ON)
  endif()
  if(ARG_MEMORY)
    target_link_options(${target} PRIVATE "${OVRACAMERA_DBG_WRAP_MEMORY}")
  endif()
  if(ARG_DESCRIPTORS)
    target_link_options(${target} PRIVATE "${OVRACAMERA_DBG_WRAP_DESCRIPTORS}")
  endif()
endfunction()
