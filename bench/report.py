#!/usr/bin/python3
"""Side-by-side benchmark report of rastertomoreltspl2 (see bench/run.sh).

Times are medians of several runs; the ratios are what to compare between
machines, since absolute times drift.
"""
import argparse
import base64
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH_PPD = os.path.join(HERE, "data", "bench-label.ppd")
# The printer's own PPD: its custom sizes reach 50 in, room for the long pages of the scale rows.
DRIVER_PPD = os.path.join(HERE, "..", "driver", "LV-730QF.ppd")
FALLBACK_ZPL_PPD = os.path.join(HERE, "data", "zpl-label.ppd")
LABEL_SIZES = {203: (812, 1218), 300: (1200, 1800)}
# Halftone type names (the PPD choice) and the algorithm each one runs.
HALFTONES = [
    ("None", "threshold"), ("FloydSteinberg", "ordered 4x4"), ("Ordered", "Burkes"),
    ("Burkes", "Stucki"), ("Stucki", "Jarvis-Judice-Ninke"), ("JarvisJudiceNinke", "Sierra"),
    ("Sierra", "Stevenson-Arce"), ("StevensonArce", "Bayer 4x4"), ("Tattoo", "tattoo"),
    ("Tattoo_X8", "tattoo X8"),
]
# Which Pillow operation each halftone type is held against.
PILLOW_PEER = {0: "threshold", 1: "threshold", 7: "threshold", 8: "blur_unsharp_fs", 9: "blur_unsharp_fs"}


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = tempfile.mkdtemp(prefix="vel-bench-")
        self.gen = os.path.join(self.build, "bench", "vel-rastergen")
        self.filter = os.path.join(self.build, "filter", "rastertomoreltspl2")
        self.halftone_bench = os.path.join(self.build, "bench", "vel-halftone-bench")
        self.syscall_probe = os.path.join(self.build, "bench", "vel-syscall-probe")
        serverbin = run_text(["cups-config", "--serverbin"]) or "/usr/lib/cups"
        self.rastertolabel = os.path.join(serverbin, "filter", "rastertolabel")
        for tool in (self.gen, self.filter, self.halftone_bench, self.syscall_probe, self.rastertolabel):
            if not os.access(tool, os.X_OK):
                sys.exit(f"missing program: {tool}")
        self.zpl_ppd, self.zpl_ppd_source = self.make_zpl_ppd()
        self.results = {}

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- inputs -------------------------------------------------------------
    def make_zpl_ppd(self):
        """CUPS's own ZPL driver compiled from its sample driver file, else a minimal ZPL PPD."""
        drv = "/usr/share/cups/drv/sample.drv"
        if shutil.which("ppdc") and os.path.exists(drv):
            out = os.path.join(self.work, "ppd")
            if subprocess.run(["ppdc", "-l", "en", "-d", out, drv], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                path = os.path.join(out, "zebra.ppd")
                if os.path.exists(path):
                    return path, "CUPS sample.drv ZPL driver (ppdc)"
        return FALLBACK_ZPL_PPD, "bench/data/zpl-label.ppd"

    def raster(self, kind, size, pages, one_bit=False, dpi=203):
        name = f"{kind}-{size[0]}x{size[1]}-{dpi}-{pages}{'-1bit' if one_bit else ''}.ras"
        path = os.path.join(self.work, name)
        if not os.path.exists(path):
            cmd = [self.gen, "--kind", kind, "--dpi", str(dpi), "--size", f"{size[0]}x{size[1]}",
                   "--pages", str(pages), path]
            if one_bit:
                cmd.insert(1, "--one-bit")
            subprocess.run(cmd, check=True)
        return path

    def pgm(self, kind, size):
        path = os.path.join(self.work, f"{kind}-{size[0]}x{size[1]}.pgm")
        if not os.path.exists(path):
            subprocess.run([self.gen, "--kind", kind, "--size", f"{size[0]}x{size[1]}", "--pgm", path,
                            os.path.join(self.work, "scratch.ras")], check=True)
        return path

    # ---- programs -----------------------------------------------------------
    def ours(self, raster, options, ppd=BENCH_PPD):
        return ["env", f"PPD={ppd}", self.filter, "1", "bench", "label", "1", options, raster]

    def theirs(self, raster):
        return ["env", f"PPD={self.zpl_ppd}", self.rastertolabel, "1", "bench", "label", "1", "", raster]

    def time_jobs(self, commands, rounds=None):
        """Median wall time in ms of each command, runs interleaved; every other round in the
        reverse order, so that neither filter always runs right after the other. rounds(key)
        gives a command's own number of runs (default --runs): once a command has had its
        runs, the rounds go on without it."""
        rounds = rounds or (lambda key: self.args.runs)
        samples = {key: [] for key in commands}
        for round_ in range(max(rounds(key) for key in commands)):
            order = [(key, cmd) for key, cmd in commands.items() if round_ < rounds(key)]
            if round_ % 2:
                order.reverse()
            for key, cmd in order:
                elapsed, status = run_measured(cmd)
                if status != 0:
                    sys.exit(f"{' '.join(cmd)} failed with status {status}")
                samples[key].append(elapsed)
                if self.args.clear_dumps:
                    clear_dumps()
        return {key: statistics.median(v) for key, v in samples.items()}

    def syscall_cost(self):
        """Microseconds per call of the probe's system calls (see bench/syscall_probe.cpp)."""
        costs = {}
        for line in run_text([self.syscall_probe]).splitlines():
            name, value, _ = line.split()
            costs[name] = float(value)
        self.results["syscall_us"] = costs
        return costs

    # ---- sections -----------------------------------------------------------
    def whole_job(self):
        print("\n== Whole job: 4x6 in shipping labels, HalftoneType=None ==")
        print(f"   rastertolabel with {self.zpl_ppd_source}, on the same pages as 1-bit K raster")
        rows = []
        for dpi, size in LABEL_SIZES.items():
            n = self.args.pages
            jobs = {}
            for pages in (1, n):
                gray = self.raster("label", size, pages, dpi=dpi)
                mono = self.raster("label", size, pages, one_bit=True, dpi=dpi)
                jobs[("raw", pages)] = self.ours(gray, f"Resolution={dpi}dpi HalftoneType=None ZIP=False")
                jobs[("zip", pages)] = self.ours(gray, f"Resolution={dpi}dpi HalftoneType=None ZIP=True")
                jobs[("rastertolabel", pages)] = self.theirs(mono)
            # A one-page job is short and mostly start-up: the machine's noise is a larger
            # part of it, so it gets more runs.
            rounds = lambda key: self.args.one_page_runs if key[1] == 1 else self.args.runs
            times = self.time_jobs(jobs, rounds)
            who_list = ["raw", "zip", "rastertolabel"]
            if set_dumps(False):
                # The same raw jobs where the dump folder refuses writes (a queue whose
                # filter user cannot write there): the cost of the two BMP dumps per page.
                for pages in (1, n):
                    jobs[("raw, no dumps", pages)] = jobs[("raw", pages)]
                nodump = self.time_jobs({k: v for k, v in jobs.items() if k[0] == "raw, no dumps"}, rounds)
                set_dumps(True)
                times.update(nodump)
                who_list.insert(2, "raw, no dumps")
            for who in who_list:
                marginal = (times[(who, n)] - times[(who, 1)]) / (n - 1)
                rows.append((dpi, who, marginal, times[(who, 1)]))
        ref = {dpi: (m, one) for dpi, who, m, one in rows if who == "rastertolabel"}
        print(f"   medians of {self.args.runs} runs, of {self.args.one_page_runs} for the one-page jobs; each ratio "
              f"beside rastertolabel's own time")
        print(f"   {'dpi':>4} {'filter':<15} {'ms/extra page':>14} {'1-page job ms':>14} "
              f"{'page ratio (of ms)':>19} {'job ratio (of ms)':>18}  targets at 203 dpi (page: raw <= 0.5, "
              f"zip <= 1.0; job <= 1.5)")
        out = []
        for dpi, who, marginal, one in rows:
            rm, rone = ref[dpi]
            pr, jr = marginal / rm, one / rone
            page_target = {"raw": 0.5, "zip": 1.0}.get(who)
            verdict = "" if dpi != 203 or page_target is None else (
                ("ok" if pr <= page_target else "MISSED") + " / " + ("ok" if jr <= 1.5 else "MISSED"))
            print(f"   {dpi:>4} {who:<15} {marginal:>14.3f} {one:>14.2f} {pr:>6.2f} (of {rm:>6.3f}) "
                  f"{jr:>6.2f} (of {rone:>6.2f})  {verdict}")
            out.append({"dpi": dpi, "filter": who, "ms_per_page": marginal, "one_page_ms": one,
                        "page_ratio": pr, "job_ratio": jr})
        self.results["whole_job"] = out

    def halftones(self):
        print("\n== Halftone types on one 812 x 1218 shipping label, in process (best of the runs) ==")
        page = self.pgm("label", LABEL_SIZES[203])
        pillow = json.loads(run_text(["/usr/bin/python3", os.path.join(HERE, "pillow_bench.py"), page,
                                      str(max(3, self.args.runs))]))
        # In process, the best of several repetitions on both sides: other load on the
        # machine only ever adds time, so the minimum is the steadiest figure.
        report = run_text([self.halftone_bench, "--benchmark_format=json",
                           f"--benchmark_repetitions={max(3, self.args.runs)}"])
        medians = {}
        for b in json.loads(report)["benchmarks"]:
            if b.get("run_type") == "iteration":
                name = b["run_name"]
                medians[name] = min(medians.get(name, float("inf")), b["real_time"])  # ms
        floor = medians.get("BM_PlainThreshold")
        print(f"   Pillow {pillow['pillow_version']}: Floyd-Steinberg {pillow['floyd_steinberg']:.2f} ms, "
              f"threshold {pillow['threshold']:.2f} ms, GaussianBlur+UnsharpMask+FS "
              f"{pillow['blur_unsharp_fs']:.2f} ms; plain C threshold {floor:.2f} ms")
        print(f"   {'HalftoneType':<18} {'runs':<20} {'dither ms':>10} {'page ms':>8} {'Pillow peer':<18} "
              f"{'peer ms':>8} {'ratio':>6}  target (<= 1)")
        out = []
        for t, (name, algorithm) in enumerate(HALFTONES):
            dither = medians.get(f"BM_ClassicDither/{t}") or medians.get(f"BM_TattooDither/{t}")
            page_ms = medians.get(f"BM_PageProcess/{t}")
            peer = PILLOW_PEER.get(t, "floyd_steinberg")
            ratio = dither / pillow[peer]
            print(f"   {name:<18} {algorithm:<20} {dither:>10.2f} {page_ms:>8.2f} {peer:<18} {pillow[peer]:>8.2f} "
                  f"{ratio:>6.2f}  "
                  f"{'ok' if ratio <= 1.0 else 'MISSED'}")
            out.append({"type": name, "algorithm": algorithm, "dither_ms": dither, "page_ms": page_ms,
                        "pillow_peer": peer, "pillow_ms": pillow[peer], "ratio": ratio})
        self.results["halftones"] = {"types": out, "pillow": pillow, "plain_threshold_ms": floor}

    def link_bytes(self):
        print("\n== Bytes on the link per 4x6 in label at 203 dpi, HalftoneType=None ==")
        print(f"   {'page':<8} {'raw BITMAP':>11} {'ZIP+Base64':>11} {'ZIP/raw':>8} {'rastertolabel ZPL':>18}")
        out = []
        for kind in ("label", "photo", "blank", "noise"):
            gray = self.raster(kind, LABEL_SIZES[203], 1)
            raw = bitmap_payload(run_bytes(self.ours(gray, "HalftoneType=None ZIP=False")))
            zipped = bitmap_payload(run_bytes(self.ours(gray, "HalftoneType=None ZIP=True")))
            zpl = len(run_bytes(self.theirs(self.raster(kind, LABEL_SIZES[203], 1, one_bit=True))))
            share = len(zipped) / len(raw)
            note = f"  target <= 8 %: {'ok' if share <= 0.08 else 'MISSED'}" if kind == "label" else ""
            print(f"   {kind:<8} {len(raw):>11} {len(zipped):>11} {share * 100:>7.1f}% {zpl:>18}{note}")
            out.append({"page": kind, "raw": len(raw), "zip": len(zipped), "share": share, "zpl": zpl})
        self.results["link_bytes"] = out

    def scale(self):
        # The page grows in length (a printer's medium has a fixed width): 6, 12 and 24 in.
        print("\n== Scale: page area 1x, 2x, 4x (labels 4 in wide, HalftoneType=None, raw) ==")
        base = LABEL_SIZES[203]
        n = max(2, self.args.pages // 5)
        print(f"   {'area':>4} {'dots':>11} {'ms/extra page':>14} {'per 1x area':>12} "
              f"{'peak RSS 1 page':>16} {f'peak RSS {n} pages':>18}")
        out = []
        first = None
        for factor in (1, 2, 4):
            size = (base[0], base[1] * factor)
            jobs = {p: self.ours(self.raster("label", size, p), "HalftoneType=None ZIP=False", DRIVER_PPD)
                    for p in (1, n)}
            times = self.time_jobs(jobs)
            peaks = {p: peak_rss_kib(cmd) for p, cmd in jobs.items()}
            marginal = (times[n] - times[1]) / (n - 1)
            first = first or marginal
            memory = (f"{peaks[1] / 1024:>13.1f} MB {peaks[n] / 1024:>15.1f} MB" if peaks[1]
                      else f"{'n/a (no /usr/bin/time)':>34}")
            print(f"   {factor:>3}x {size[0]:>5}x{size[1]:<5} {marginal:>14.3f} {marginal / factor / first:>12.2f} {memory}")
            out.append({"area": factor, "size": size, "ms_per_page": marginal,
                        "rss_1_kib": peaks[1], "rss_n_kib": peaks[n], "pages": n})
        self.results["scale"] = out


def set_dumps(writable):
    """Makes the private dump folder that run.sh mounted writable or read-only; false when
    there is no such folder."""
    if not os.environ.get("VEL_BENCH_PRIVATE_SPOOL") or os.geteuid() != 0:
        return False
    # A bind remount: only this mount's flag changes, never the file system's.
    mode = "remount,bind,rw" if writable else "remount,bind,ro"
    return subprocess.run(["mount", "-o", mode, "/var/spool/cups/tmp"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def clear_dumps():
    """Empties the private dump folder that run.sh bound over /var/spool/cups/tmp."""
    if not os.environ.get("VEL_BENCH_PRIVATE_SPOOL"):
        return
    folder = "/var/spool/cups/tmp"
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            os.unlink(path)


def run_text(cmd):
    try:
        return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def run_bytes(cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def run_measured(cmd):
    """Wall time (ms) and exit status of one run; standard output goes to /dev/null, standard
    error into a pipe that is read to its end, as cupsd reads a filter's log lines."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.run(cmd, stdout=null, stderr=subprocess.PIPE).returncode
        return (time.perf_counter() - start) * 1000.0, status


def peak_rss_kib(cmd):
    """Peak resident memory of one run, from /usr/bin/time (package "time"): the rusage of
    a child forked from Python would count the interpreter's own pages. 0 without it."""
    if not os.access("/usr/bin/time", os.X_OK):
        return 0
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1])


def bitmap_payload(tspl):
    """The data of the first BITMAP command: raw bytes (mode 0) or the Base64 text (mode 6)."""
    m = re.search(rb"BITMAP (\d+),(\d+),(\d+),(\d+),(\d+),", tspl)
    if not m:
        sys.exit("no BITMAP command in the filter output")
    wb, height, mode = int(m.group(3)), int(m.group(4)), int(m.group(5))
    start = m.end()
    if mode == 0:
        return tspl[start:start + wb * height]
    data = tspl[start:tspl.index(b"\r\n", start)]
    if len(zlib.decompress(base64.b64decode(data))) != wb * height:
        sys.exit("ZIP bitmap does not inflate to the raw size")
    return data


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="CMake build folder with the filter and bench targets")
    parser.add_argument("--runs", type=int, default=7, help="runs per measurement (median)")
    parser.add_argument("--one-page-runs", type=int, default=25,
                        help="runs of each one-page job in the whole-job section (median)")
    parser.add_argument("--pages", type=int, default=100, help="pages of the long job")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--only", choices=["whole", "halftone", "bytes", "scale"], action="append")
    parser.add_argument("--clear-dumps", action="store_true",
                        help="empty the private dump folder after every run, outside the timing (for a "
                             "filter that does not bound the folder itself)")
    args = parser.parse_args()
    bench = Bench(args)
    dumps = os.access("/var/spool/cups/tmp", os.W_OK)
    print(f"rastertomoreltspl2 benchmark, {datetime.date.today().isoformat()}: {machine()}")
    fstype = run_text(["stat", "-f", "-c", "%T", "/var/spool/cups/tmp"]) or "?"
    print(f"page dumps in /var/spool/cups/tmp ({fstype}"
          f"{', emptied after every run' if args.clear_dumps else ''}): "
          f"{'written' if dumps else 'fail (folder not writable)'}; {args.runs} runs per figure, medians")
    cost = bench.syscall_cost()
    print(f"system call cost, best of 5 x 200000 calls: getppid {cost.get('getppid', 0):.3f} us, "
          f"write(2) of 1 byte to /dev/null {cost.get('write', 0):.3f} us")
    sections = {"whole": bench.whole_job, "halftone": bench.halftones, "bytes": bench.link_bytes,
                "scale": bench.scale}
    try:
        for name, section in sections.items():
            if not args.only or name in args.only:
                section()
    finally:
        bench.close()
    if args.json:
        bench.results["machine"] = machine()
        bench.results["date"] = datetime.date.today().isoformat()
        with open(args.json, "w") as f:
            json.dump(bench.results, f, indent=1)


if __name__ == "__main__":
    main()
