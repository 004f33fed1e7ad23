#!/usr/bin/python3
"""Writes the fuzz seed corpus of valid jobs: make_corpus.py VEL_RASTERGEN OUT_DIR.

Each seed: one byte choosing the PPD (0 = bench/data/bench-label.ppd, 1 and 2 the
driver's PPDs, 255 none), the option
text, a zero byte, then a small raster stream (layout in fuzz_input.h).
"""
import os
import subprocess
import sys
import tempfile

HALFTONES = ["None", "FloydSteinberg", "Ordered", "Burkes", "Stucki", "JarvisJudiceNinke", "Sierra",
             "StevensonArce", "Tattoo", "Tattoo_X8"]


def raster(gen, kind="label", size="24x16", pages=1, extra=()):
    with tempfile.NamedTemporaryFile(suffix=".ras") as f:
        subprocess.run([gen, "--kind", kind, "--size", size, "--pages", str(pages), *extra, f.name], check=True)
        return open(f.name, "rb").read()


def main():
    gen, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    seeds = {}
    for name in HALFTONES:
        seeds[f"halftone-{name}"] = (0, f"HalftoneType={name}", raster(gen))
    seeds["zip-threshold"] = (0, "ZIP=True", raster(gen, "label", "40x20"))
    seeds["zip-tattoo"] = (0, "HalftoneType=Tattoo ZIP=True", raster(gen, "photo", "20x20"))
    seeds["mirror-negative"] = (0, "MirrorImage=True NegativeImage=True HalftoneType=Burkes", raster(gen))
    seeds["brightness-offsets"] = (0, "Brightness=20 PageOffsetX=Custom.1.5 PageOffsetY=Custom.-1", raster(gen))
    seeds["rotate-speed"] = (0, "Origin=Rotation180 PrintSpeed=2 Darkness=12 PostAction=Cut", raster(gen))
    seeds["paper-mark"] = (0, "PaperType=LabelMark GapsHeight=2 MediaMethod=Transfer", raster(gen))
    seeds["three-pages"] = (0, "HalftoneType=Sierra", raster(gen, "label", "16x8", pages=3))
    seeds["compressed-stream"] = (0, "HalftoneType=Stucki", raster(gen, "photo", "32x16", 2, ["--compressed"]))
    seeds["noise-page"] = (0, "HalftoneType=StevensonArce", raster(gen, "noise", "17x9"))
    seeds["one-bit-page"] = (0, "", raster(gen, "label", "24x16", 1, ["--one-bit"]))
    seeds["driver-730"] = (1, "HalftoneType=Ordered ZIP=True", raster(gen))
    seeds["driver-850"] = (2, "Resolution=300dpi PageOffsetX=Custom.2", raster(gen, "label", "30x12"))
    seeds["no-ppd"] = (255, "", raster(gen))
    seeds["no-pages"] = (0, "", raster(gen)[:4])
    for name, (ppd, options, data) in seeds.items():
        with open(os.path.join(out, name + ".job"), "wb") as f:
            f.write(bytes([ppd]) + options.encode() + b"\0" + data)


if __name__ == "__main__":
    main()
