"""The C allocator's settings in the server's own process: the buffers of relayed messages reused, not made anew.

Every relayed message makes buffers of hundreds of KB (the frame read, the codec's passes, the frame
written). glibc serves blocks that large with fresh ``mmap`` pages and trims the heap top as soon as they
are freed: every message then pays for page faults, zeroed pages and unmapping. Served from the heap and
kept there, the same memory serves message after message. Only ``python -m localserver`` sets this: a
server run inside another program (a test, a trainer) leaves that program's allocator as it is.
"""

from __future__ import annotations

import ctypes
import os
import sys

#: ``mallopt`` parameters (malloc.h).
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
#: Blocks up to this size come from the heap rather than from pages of their own (glibc's ceiling on 64-bit).
MMAP_THRESHOLD = 32 * 2**20
#: Free memory at the top of the heap kept for the next messages rather than given back to the system.
TRIM_THRESHOLD = 256 * 2**20
#: The environment variables glibc reads for the same settings: one a user has set is left as it is.
_ENV = {
    _M_MMAP_THRESHOLD: ("MALLOC_MMAP_THRESHOLD_", MMAP_THRESHOLD),
    _M_TRIM_THRESHOLD: ("MALLOC_TRIM_THRESHOLD_", TRIM_THRESHOLD),
}


def keep_message_buffers() -> bool:
    """Set this process's allocator to reuse large blocks; False where it is not glibc's (nothing is changed)."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # another C library (musl has no mallopt)
        return False
    mallopt.argtypes, mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
    done = True
    for parameter, (variable, value) in _ENV.items():
        if variable not in os.environ:
            done = mallopt(parameter, value) == 1 and done
    return done
