# One line per extension module: the dotted name below `kestrix`.
# Sources live at cpp/<path>.cpp or cpp/<path>/*.cpp.
kestrix_add_module(_internal.codec LIBS ${LZ4_LIBRARY})
kestrix_add_module(_internal.vorel_logger)
kestrix_add_module(_internal.transport)
