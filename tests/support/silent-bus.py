#!/usr/bin/python3
"""A D-Bus bus that accepts connections and never answers: silent-bus.py SOCKET_PATH.

Prints "ready" once it listens; keeps every connection open, reads nothing, writes nothing.
"""
import os
import socket
import sys

path = sys.argv[1]
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(64)
print("ready", flush=True)
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
