#!/usr/bin/python3
"""Holds a FIFO open and full, reading nothing: full-pipe.py FIFO.

Shrinks the pipe to its smallest size, fills it, prints "full", then sleeps: a writer to the
FIFO blocks from the first byte, as standard error piped into a pager nobody scrolls.
"""
import fcntl
import os
import sys
import time

F_SETPIPE_SZ = 1031
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
os.set_blocking(fd, False)
try:
    while True:
        os.write(fd, b"x" * 64)
except BlockingIOError:
    pass
print("full", flush=True)
time.sleep(3600)
