#!/usr/bin/python3
"""Pillow's own halftoning on a page, timed in process; prints JSON of the best ms per page."""
import json
import sys
import time

from PIL import Image, ImageFilter


def best_ms(operation, rounds, per_round):
    operation()  # warm-up
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(per_round):
            operation()
        samples.append((time.perf_counter() - start) * 1000.0 / per_round)
    return min(samples)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: pillow_bench.py PAGE.pgm [ROUNDS]")
    page = Image.open(sys.argv[1])
    page.load()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    operations = {
        "floyd_steinberg": lambda: page.convert("1"),
        "threshold": lambda: page.convert("1", dither=Image.Dither.NONE),
        "blur_unsharp_fs": lambda: page.filter(ImageFilter.GaussianBlur(3))
        .filter(ImageFilter.UnsharpMask(radius=3, percent=300, threshold=0))
        .convert("1"),
    }
    result = {name: best_ms(op, rounds, 10) for name, op in operations.items()}
    result["pillow_version"] = Image.__version__
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    main()
