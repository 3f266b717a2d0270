#!/usr/bin/env python3
"""Plays the PAM module against an installed agent: one signed request on the module
socket, then prints the reply's action (nothing for requests without a reply).

usage: module_client.py SOCKET SALT KEY_FILE TYPE USER HOST [HASH...]
"""
import hashlib
import json
import socket
import sys


def main():
    path, salt, key_file, kind, user, host, *hashes = sys.argv[1:]
    with open(key_file, encoding="utf-8") as f:
        key = f.read().strip()
    # The signature covers salt, type, service, user, host, each hash item and the key,
    # concatenated without separators (no timestamp and timeout in these requests).
    service = "sshd"
    text = salt + kind + service + user + host + "".join(hashes) + key
    request = {"type": kind, "service": service, "user": user, "host": host,
               "sign": hashlib.sha256(text.encode()).hexdigest()}
    if hashes:
        request["hash"] = hashes
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(path)
        s.sendall(json.dumps(request).encode())
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    if reply:
        print(json.loads(reply)["action"])


if __name__ == "__main__":
    main()
