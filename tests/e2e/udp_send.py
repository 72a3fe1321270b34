#!/usr/bin/env python3
"""Sends raw samples as an SDR program does: UDP datagrams to 127.0.0.1, paced in real time.

    udp_send.py FILE PORT [RATE [BYTES_PER_FRAME [DATAGRAM]]]

FILE holds raw samples at RATE frames per second (default 48000, s16le mono: 2 bytes a frame),
sent in datagrams of DATAGRAM bytes (default 1024, as gqrx sends them).
"""
import socket
import sys
import time


def main():
    path, port = sys.argv[1], int(sys.argv[2])
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 48000
    frame = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    size = int(sys.argv[5]) if len(sys.argv) > 5 else 1024
    with open(path, "rb") as f:
        data = f.read()
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    for at in range(0, len(data), size):
        sender.sendto(data[at:at + size], ("127.0.0.1", port))
        delay = start + (at + size) / (rate * frame) - time.monotonic()
        if delay > 0:
            time.sleep(delay)


if __name__ == "__main__":
    main()
