# The benchmark is a host of the descriptor tracer: its own calls go
# through the wrappers, __real_* reaches the platform for the plain runs.
target_link_options(${name} PRIVATE
  "LINKER:--wrap=open,--wrap=pipe,--wrap=socket,--wrap=mmap,--wrap=close"
  "LINKER:--wrap=open64,--wrap=__open_2,--wrap=__open64_2,--wrap=mmap64"
  "LINKER:--wrap=dup,--wrap=fopen,--wrap=fclose,--wrap=vfork")
