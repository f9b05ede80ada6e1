# The benchmark is a host like a camera process: its own calls wrapped.
target_link_options(${name} PRIVATE "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free")
