# One line per extension module: the dotted name below `kestrix`.
# Sources live at cpp/<path>.cpp or cpp/<path>/*.cpp.
