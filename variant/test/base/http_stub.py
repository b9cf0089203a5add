#!/usr/bin/python3
"""A scripted HTTP server on 127.0.0.1 for the client's tests.

usage: http_stub.py SCRIPT.json PORTFILE LOGFILE

It writes its port to PORTFILE once listening, then answers each request
head with the next action of the script (a JSON list), and appends one JSON
line per request to LOGFILE: {"conn": n, "head": text}.  Actions:
  {"send": TEXT}           bytes to send (latin-1), then go on with the
                           connection; "close": true closes after sending
  {"stall": true}          read the request and answer nothing
  {"object": {...}}        serve a deterministic object by its Range header:
                           size, and the faults ignoreRange, wrongRange,
                           short (cut the body and close), noLength (HEAD),
                           status (a fixed status), failFrom (503 for ranges
                           starting at or past it); "repeat": true keeps this
                           action for every later request
  {"proxy": TEXT}          answer TEXT to a CONNECT and then serve the
                           tunnel as an ordinary connection
When the script runs out the connection is closed.  The script can also be
given as {"actions": [...], "repeat_last": true}.
"""
import json
import socket
import sys
import threading

script_path, port_path, log_path = sys.argv[1:4]
with open(script_path) as f:
    script = json.load(f)
if isinstance(script, dict):
    actions = script["actions"]
    repeat_last = script.get("repeat_last", False)
else:
    actions, repeat_last = script, False

lock = threading.Lock()
state = {"next": 0, "conn": 0}


def next_action():
    with lock:
        i = state["next"]
        if i >= len(actions):
            return actions[-1] if repeat_last and actions else None
        action = actions[i]
        if not action.get("repeat"):
            state["next"] = i + 1
        return action


def object_byte(i):
    return (i * 7 + i // 251) % 256


PERIOD = 256 * 251  # object_byte repeats with this period
PATTERN = bytes(object_byte(i) for i in range(PERIOD))


def object_bytes(a, b):
    if b <= a:
        return b""
    start = a % PERIOD
    reps = (start + (b - a)) // PERIOD + 1
    return (PATTERN * reps)[start:start + (b - a)]


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def serve_object(conn, head, faults):
    lines = head.split("\r\n")
    method = lines[0].split(" ")[0]
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    size = faults["size"]
    if "status" in faults:
        conn.sendall(("HTTP/1.1 %d Scripted\r\nContent-Length: 0\r\n\r\n" % faults["status"]).encode())
        return True
    if method == "HEAD":
        extra = "" if faults.get("noLength") else "Content-Length: %d\r\n" % size
        conn.sendall(("HTTP/1.1 200 OK\r\n%sLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n" % extra).encode())
        return not faults.get("noLength")
    rng = headers.get("range")
    if rng is None or faults.get("ignoreRange"):
        body = object_bytes(0, size)
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size).encode() + body)
        return True
    a, b = (int(x) for x in rng[len("bytes="):].split("-"))
    if "failFrom" in faults and a >= faults["failFrom"]:
        conn.sendall(b"HTTP/1.1 503 Scripted\r\nContent-Length: 0\r\n\r\n")
        return True
    shift = 1 if faults.get("wrongRange") else 0
    body = object_bytes(a + shift, b + 1 + shift)
    hdr = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n" % (
        a + shift, b + shift, size, len(body))
    if faults.get("short"):
        conn.sendall(hdr.encode() + body[: len(body) // 2])
        return False
    conn.sendall(hdr.encode() + body)
    return True


def handle(conn):
    with lock:
        state["conn"] += 1
        n = state["conn"]
    buf = b""
    try:
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            with lock, open(log_path, "a") as log:
                log.write(json.dumps({"conn": n, "head": head}) + "\n")
            action = next_action()
            if action is None:
                return
            if "stall" in action:
                conn.recv(65536)  # until the client gives up and closes
                return
            if "object" in action:
                if not serve_object(conn, head, action["object"]):
                    return
                continue
            if "proxy" in action:
                conn.sendall(action["proxy"].encode("latin-1"))
                if not action["proxy"].startswith("HTTP/1.1 200"):
                    if action.get("close", True):
                        return
                continue
            conn.sendall(action["send"].encode("latin-1"))
            if action.get("close"):
                return
    except OSError:
        pass
    finally:
        conn.close()


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(64)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
import os
os.rename(port_path + ".tmp", port_path)
while True:
    c, _ = server.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
