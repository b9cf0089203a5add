#!/usr/bin/python3
"""A CONNECT proxy that sends every tunnel to one local port, whatever host
it names, so that the object stores' own host names reach a local TLS front.

usage: forward_proxy.py TARGET_PORT PORTFILE LOGFILE
Writes its port to PORTFILE; logs each CONNECT target to LOGFILE.
"""
import os
import socket
import sys
import threading

target_port = int(sys.argv[1])
port_path, log_path = sys.argv[2], sys.argv[3]
lock = threading.Lock()


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def handle(client):
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    words = head.split(b"\r\n")[0].split(b" ")
    if len(words) < 2 or words[0] != b"CONNECT":
        client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    with lock, open(log_path, "a") as log:
        log.write(words[1].decode() + "\n")
    upstream = socket.create_connection(("127.0.0.1", target_port))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        upstream.sendall(rest)
    t = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
    t.start()
    pipe(client, upstream)
    t.join()
    client.close()
    upstream.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(64)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_path + ".tmp", port_path)
while True:
    c, _ = server.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
