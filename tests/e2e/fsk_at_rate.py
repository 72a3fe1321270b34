#!/usr/bin/env python3
"""Writes FSK frames (1500/900 Hz, 600 symbols/s) as raw s16le mono at any rate, for the
network benchmarks and the SDR guide's examples.

    fsk_at_rate.py RATE SECONDS OUT

One frame about every second: a lead, the frame's symbols ("0" one period, "1" two), a tail and
silence, with a phase that runs on through every tone change.
"""
import math
import struct
import sys

FRAME = "01101001110100101101011000111010"


def main():
    rate, seconds, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    period = rate / 600.0
    one = []
    phase = 0.0
    lower = True
    stretches = [(not lower, 8)]
    tone = not lower
    for bit in FRAME:
        tone = not tone
        stretches.append((tone, 2 if bit == "1" else 1))
    stretches += [(not tone, 8), (tone, 2)]
    t = 0.0
    end = 0.0
    for upper, periods in stretches:
        end += periods * period
        freq = 1500.0 if upper else 900.0
        while t < end:
            one.append(int(16000 * math.sin(phase)))
            phase += 2 * math.pi * freq / rate
            t += 1
    one += [0] * (rate - len(one) % rate)
    block = struct.pack("<%dh" % len(one), *one)
    with open(out, "wb") as f:
        for _ in range(int(seconds * rate / len(one)) + 1):
            f.write(block)


if __name__ == "__main__":
    main()
