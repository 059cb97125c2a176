# One line per extension module: the dotted name below `kestrix`.
# Sources live at cpp/<path>.cpp or cpp/<path>/*.cpp.
kestrix_add_module(_internal.error_model)
kestrix_add_module(_internal.console)
kestrix_add_module(_internal.error_relay)
