#!/usr/bin/python3
"""Writes the run file of the conversion benchmark to standard output.

  bench_convert_run.py EVENTS

Every event holds one channel of each data type: a marker, a single value, a
list of eight named values, a spectrum of 100 values with statistics, a
64 x 48 camera frame of one byte per pixel (a beam spot that moves a little,
on a noisy background), and control-system data.
"""
import math
import random
import sys

events = int(sys.argv[1])
random.seed(1)
w, h = 64, 48
noise = [int(random.gauss(0, 4)) for _ in range(7919)]


def frame(e):
    cx = w / 2 + 4 * math.sin(e / 50)
    cy = h / 2 + 3 * math.cos(e / 70)
    px = []
    for y in range(h):
        for x in range(w):
            v = 30 + 200 * math.exp(-((x - cx) ** 2 + (y - cy) ** 2) / 60) + noise[(y * w + x + 613 * e) % 7919]
            px.append(str(min(255, max(0, int(v)))))
    return " ".join(px)

out = sys.stdout
out.write("generation 2010\n")
for name in ["TRIG", "BPM", "MAGNETS", "SPEC", "CAM", "EQ"]:
    out.write("channel %s\n" % name)
for e in range(events):
    out.write("event %d time %d:%d\n" % (1000 + e, 1268654400 + e // 10, (e % 10) * 100000))
    out.write("chan TRIG 1 pulse %d\n" % e)
    out.write("chan BPM 2 pulse %d\nsingle %.4f\n" % (e, random.uniform(-5, 5)))
    out.write("chan MAGNETS 2 pulse %d\n" % e)
    for k in range(8):
        out.write("nv Q%d %.3f\n" % (k, random.uniform(-100, 100)))
    out.write("chan SPEC 3 pulse %d\nmember 0 1 100 1 0 %s\nstat 0x5 1 2.5\n"
              % (e, " ".join("%.2f" % random.uniform(0, 1000) for _ in range(100))))
    out.write("chan CAM 4 pulse %d\nframe 1 %d\ngeometry 0 1 %d 0 1 %d\n" % (e, w * h, w, h))
    out.write("pixels %s\n" % frame(e))
    out.write("chan EQ 5 pulse %d\n" % e)
