#!/usr/bin/env python3
"""Sends one command to a running tarnwheel's debug server and prints the reply.

The server (tarnwheel --debug-port PORT) listens on 127.0.0.1 and wants the
token it wrote to "psx_debug_token" in the writable-state folder with every
request; this reads it from there.

    twdebug.py [--port 4370] [--folder DIR] COMMAND [key=value ...]

Values made of decimal digits go out bare (the server reads them as numbers);
anything else goes out quoted. Exits 1 when the reply says "ok": false or the
server cannot be reached.
"""
import json
import os
import socket
import sys


def main(argv):
    port, folder, rest = 4370, ".", []
    i = 1
    while i < len(argv):
        if argv[i] == "--port" and i + 1 < len(argv):
            port = int(argv[i + 1])
            i += 2
        elif argv[i] == "--folder" and i + 1 < len(argv):
            folder = argv[i + 1]
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    if not rest:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(os.path.join(folder, "psx_debug_token")) as f:
            token = f.read().strip()
    except OSError as e:
        print(f"twdebug: no token: {e}", file=sys.stderr)
        return 1
    members = [f'"cmd":{json.dumps(rest[0])}', '"id":1', f'"token":{json.dumps(token)}']
    for arg in rest[1:]:
        key, _, value = arg.partition("=")
        members.append(f"{json.dumps(key)}:{value if value.isdigit() else json.dumps(value)}")
    line = "{" + ",".join(members) + "}\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(line.encode())
            chunks = []
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
    except OSError as e:
        print(f"twdebug: {e}", file=sys.stderr)
        return 1
    reply = b"".join(chunks).decode(errors="replace")
    sys.stdout.write(reply)
    try:
        return 0 if json.loads(reply).get("ok", False) else 1
    except ValueError:
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
