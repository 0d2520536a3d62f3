#!/usr/bin/env python3
"""Sends out-of-dialog MESSAGEs to a phone on loopback, one after another.

chat_sender.py PORT JOBS OUT: JOBS holds one MESSAGE a line, "source<TAB>user<TAB>text" in
UTF-8 (text with \\n for line feeds); each is sent from a socket bound to the source address
(any 127.0.0.0/8 address) with the user's name in From, and its final answer's code (0 when none
came within 5 s) is written to OUT, one a line, once all are done.
"""
import os
import socket
import sys
import uuid


def message(port, source, local_port, user, text):
    body = text.replace("\\n", "\n").encode()
    tag = uuid.uuid4().hex[:10]
    head = (
        f"MESSAGE sip:alice@127.0.0.1:{port} SIP/2.0\r\n"
        f"Via: SIP/2.0/UDP {source}:{local_port};branch=z9hG4bK{uuid.uuid4().hex};rport\r\n"
        "Max-Forwards: 70\r\n"
        f"From: <sip:{user}@{source}>;tag={tag}\r\n"
        f"To: <sip:alice@127.0.0.1:{port}>\r\n"
        f"Call-ID: {uuid.uuid4().hex}@{source}\r\n"
        "CSeq: 1 MESSAGE\r\n"
        "Content-Type: text/plain;charset=UTF-8\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    )
    return head.encode() + body


def send(port, source, user, text):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(5)
        s.sendto(message(port, source, s.getsockname()[1], user, text), ("127.0.0.1", port))
        try:
            while True:
                data = s.recv(65535)
                code = int(data.split(b" ", 2)[1])
                if code >= 200:
                    return code
        except (socket.timeout, ValueError, IndexError):
            return 0


def main():
    port = int(sys.argv[1])
    codes = []
    with open(sys.argv[2], encoding="utf-8") as jobs:
        for line in jobs:
            source, user, text = line.rstrip("\n").split("\t", 2)
            codes.append(send(port, source, user, text))
    with open(sys.argv[3] + ".tmp", "w") as out:
        out.write("".join(f"{c}\n" for c in codes))
    os.rename(sys.argv[3] + ".tmp", sys.argv[3])


if __name__ == "__main__":
    main()
