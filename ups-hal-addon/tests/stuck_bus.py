#!/usr/bin/env python3
"""A stuck bus: listens on a Unix socket, accepts every connection and never
answers, as a hung or half-started dbus-daemon does. Each connection stays
open until its client closes it. Writes "listening", "accept N" and "eof N"
lines to the log given as second argument."""
import os
import selectors
import socket
import sys

path, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, "a", buffering=1)
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
selector = selectors.DefaultSelector()
selector.register(server, selectors.EVENT_READ)
log.write("listening\n")
count = 0
while True:
    for key, _ in selector.select():
        if key.fileobj is server:
            client, _ = server.accept()
            count += 1
            selector.register(client, selectors.EVENT_READ, count)
            log.write("accept %d\n" % count)
        elif not key.fileobj.recv(4096):
            selector.unregister(key.fileobj)
            key.fileobj.close()
            log.write("eof %d\n" % key.data)
