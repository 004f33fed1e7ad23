#!/usr/bin/python3
"""The print proxy beside socat, in one run: VelProxyPrint's bridge and
`socat TCP-LISTEN:PORT,bind=127.0.0.1 UNIX-CONNECT:<printer socket>` both carry jobs
from a TCP port on 127.0.0.1 into a simulated Bluetooth printer's socket.

  throughput      a job into printersim's socket, first byte sent to last byte at the printer,
                  the best of some rounds on each side; a job within the bridge's bound (64 MiB)
                  and one beyond it, where the bridge lets go of what the printer has taken
  latency         100-byte chunks into a recording printer socket: send to arrival, p50/p99
                  over enough chunks that the 99th percentile rests on a few hundred of them
  memory          VelProxyPrint's resident memory with a job into printersim reading at 50 KB/s,
                  above its idle figure with the link up: the peak, and what stays once the job
                  is delivered (the bridge takes the job whole, up to its bound)
  beyond          a job beyond the bound into printersim reading at 50 KB/s: once the bridge
                  holds all it may, VelProxyPrint's CPU share and its resident memory above idle
  end to end      the sample label's PDF printed with lp through the private scheduler, the
                  filter and a queue of the bridge, against a direct socket queue of printersim
                  (TCP): lp's start to the label's last byte at the printer (its PRINT line),
                  rounds alternating between the two, printers reading without limit and at
                  50 KB/s; and the bytes the label takes on the link
  completion      lp of a raw job to a queue whose printer reads at 50 KB/s: when CUPS reports
                  the job completed against when the printer has the last byte
  connect block   how long the blocking blueutil connect sequence holds the GUI thread
  resume          a TSPL job of pages into printersim reading at 50 KB/s that drops the first
                  link about the middle: from the second link's start to the job's last byte at
                  the printer (when the bridge closes the sender's connection), and how many
                  bytes went twice; the wait for the bridge's reconnect tick is left out
  held memory     VelProxyPrint's resident memory while it holds a job for a printer that is
                  switched off, above idle; past the bridge's bound (64 MiB a job) the sender
                  stalls, and how much it got to send is reported

The bridges only: socat is not measured on the last two. Every figure of a bridge starts once
it has its link (the blocking connect sequence is over). MB here is 2^20 bytes.

Usage: proxy_bench.py --build BUILD_DIR [--throughput-mb N,N] [--rounds N] [--memory-mb N] [--chunks N]
                      [--beyond-mb N] [--completion-kb N] [--resume-pages N] [--held-mb N,N,...] [--e2e-rounds N]
                      [--only SECTION]...
"""
import argparse
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import struct
import tempfile
import termios
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ADDRESS = "AA:BB:CC:DD:EE:0B"
STEM = ADDRESS.replace(":", "-")
RATE = 51200  # bytes a second: a Bluetooth serial link's order of magnitude
RECONNECT_S = 30  # the bridge's reconnect interval (ProxyPrinter::ReconnectIntervalMs)
PPD = os.path.join(ROOT, "driver/LV-730QF.ppd")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


def listening(port):
    out = subprocess.run(["ss", "-Htln", f"( sport = :{port} )"], capture_output=True, text=True).stdout
    return f"127.0.0.1:{port}" in out


class RecordingPrinter:
    """A printer socket in the simulator's folder that notes when bytes arrive (and may read
    at a given rate); described like printersim's printers so that blueutil finds it."""

    def __init__(self, folder, rate=0):
        self.path = os.path.join(folder, STEM + ".sock")
        self.description = os.path.join(folder, STEM + ".json")
        self.rate = rate
        self.received = 0
        self.last_time = None
        self.arrivals = threading.Condition()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(4)
        self.describe(False)
        self.stopped = False
        threading.Thread(target=self.serve, daemon=True).start()

    def describe(self, connected):
        with open(self.description + ".part", "w") as f:
            json.dump({"address": ADDRESS, "connected": connected, "model": "LV-730QF", "name": "LV-730QF-BENCH",
                       "off": False, "paired": True, "socket": STEM + ".sock"}, f, indent=2, sort_keys=True)
        os.rename(self.description + ".part", self.description)

    def serve(self):
        while not self.stopped:
            try:
                link, _ = self.server.accept()
            except OSError:
                return
            self.describe(True)
            threading.Thread(target=self.read, args=(link,), daemon=True).start()

    def read(self, link):
        # A token bucket holding at most a twentieth of a second's worth.
        tokens = 0.0
        refilled = time.monotonic()
        with link:
            while True:
                want = 1 << 20
                if self.rate:
                    now = time.monotonic()
                    tokens = min(self.rate / 20, tokens + (now - refilled) * self.rate)
                    refilled = now
                    if tokens < 1:
                        time.sleep(0.005)
                        continue
                    want = int(tokens)
                data = link.recv(want)
                if not data:
                    break
                tokens -= len(data)
                with self.arrivals:
                    self.received += len(data)
                    self.last_time = time.monotonic()
                    self.arrivals.notify_all()
        self.describe(False)

    def wait_received(self, total, timeout=120):
        with self.arrivals:
            if not self.arrivals.wait_for(lambda: self.received >= total, timeout):
                raise RuntimeError(f"printer got {self.received} of {total} bytes")

    def close(self):
        self.stopped = True
        self.server.close()
        for p in (self.path, self.description):
            if os.path.exists(p):
                os.unlink(p)


class Bench:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.bt = os.path.join(work, "bt")
        os.makedirs(self.bt)
        self.children = []
        self.cups_dir = os.path.join(work, "cups")
        # With the build's filter, for the end-to-end jobs; raw jobs pass it by.
        env = subprocess.run(["bash", os.path.join(ROOT, "tests/support/private-cupsd.sh"), "start", self.cups_dir,
                              "--filter", os.path.join(build, "filter/rastertomoreltspl2"),
                              "--owner", str(os.getpid())], capture_output=True, text=True, check=True).stdout
        self.env = dict(os.environ)
        for name, value in re.findall(r"export (\w+)=(\S+)", env):
            self.env[name] = value
        self.env.update(VEL_BT_SIM_DIR=self.bt, QT_QPA_PLATFORM="offscreen")
        for sub in ("data", "config", "cache", "run"):
            os.makedirs(os.path.join(work, "xdg", sub), mode=0o700)
        self.env.update(XDG_DATA_HOME=os.path.join(work, "xdg/data"), XDG_CONFIG_HOME=os.path.join(work, "xdg/config"),
                        XDG_CACHE_HOME=os.path.join(work, "xdg/cache"), XDG_RUNTIME_DIR=os.path.join(work, "xdg/run"))
        self.port = free_port()
        self.socat_port = free_port()
        self.run(["lpadmin", "-p", "bench-proxy", "-E", "-v", f"socket://127.0.0.1:{self.port}/?snmp=false",
                  "-P", PPD])
        self.run(["lpoptions", "-p", "bench-proxy", "-o", "ProxyType=Bluetooth", "-o", f"BluetoothMac={ADDRESS}",
                  "-o", f"ProxyPort={self.port}"])
        self.run(["lpadmin", "-p", "bench-socat", "-E", "-v", f"socket://127.0.0.1:{self.socat_port}/?snmp=false"])
        self.proxy = None

    def run(self, argv):
        subprocess.run(argv, env=self.env, check=True, capture_output=True)

    def start(self, argv, **kw):
        child = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, **kw)
        self.children.append(child)
        return child

    def stop(self, child):
        if child and child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()

    # The simulator's lines are read as they come, each noted with its time in sim.lines,
    # so that its pipe never fills.
    # tcp: a TCP printer on a free port of 127.0.0.1 (sim.port) instead of the Bluetooth one.
    def printersim(self, rate=0, off=False, drop_once=0, tcp=False):
        out = os.path.join(self.work, "sim-%d" % len(self.children))
        argv = [os.path.join(self.build, "tools/printersim")]
        if tcp:
            argv += ["--tcp", "0", "--out", out]
        else:
            argv += ["--bt-dir", self.bt, "--address", ADDRESS, "--name", "LV-730QF-BENCH", "--model", "LV-730QF",
                     "--out", out]
        if rate:
            argv += ["--bytes-per-second", str(rate)]
        if off:
            argv.append("--off")
        if drop_once:
            argv += ["--drop-once-after", str(drop_once)]
        sim = self.start(argv, stdout=subprocess.PIPE, text=True)
        ready = sim.stdout.readline().split()
        sim.port = int(ready[1]) if tcp else 0
        sim.out = out
        sim.lines = []

        def read():
            for line in sim.stdout:
                sim.lines.append((time.monotonic(), line.rstrip("\n")))

        threading.Thread(target=read, daemon=True).start()
        return sim, os.path.join(out, "job-001", "raw.bin")

    # VelProxyPrint reloads bench-proxy from CUPS and bridges its port; each start is a new
    # link to whatever printer plays the address now.
    # A bridge stopped while it held a job kept the job for its next start: each start
    # begins without one. With link, the start ends once the bridge has its link (the
    # blocking connect sequence is over), so that no figure counts the link-up.
    def start_proxy(self, link=True):
        self.stop(self.proxy)
        if os.path.exists(self.log_path()):
            os.unlink(self.log_path())
        shutil.rmtree(os.path.join(self.work, "xdg/data/VUDurezIzoda/spool"), ignore_errors=True)
        self.proxy = self.start([os.path.join(self.build, "app/VelProxyPrint"), "--silent"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: listening(self.port), 60, "VelProxyPrint to listen")
        if link:
            wait_for(lambda: "procBTConnected" in open(self.log_path()).read(), 60, "VelProxyPrint's link")
        time.sleep(0.5)

    def log_path(self):
        return os.path.join(self.work, "xdg/data/VUDurezIzoda/logs/velproxy.log")

    def start_socat(self):
        socat = self.start(["socat", f"TCP-LISTEN:{self.socat_port},bind=127.0.0.1,reuseaddr",
                            "UNIX-CONNECT:" + os.path.join(self.bt, STEM + ".sock")])
        wait_for(lambda: listening(self.socat_port), 10, "socat to listen")
        return socat

    # The forwarder called name, started into the printer: the process to stop afterwards
    # (None for VelProxyPrint, which the next start_proxy replaces) and its port.
    def start_forwarder(self, name):
        if name == "socat":
            return self.start_socat(), self.socat_port
        self.start_proxy()
        return None, self.port

    # Sends a job as CUPS's socket backend does and waits for the bridge to close: the
    # bridge sends a NUL byte every 30 s meanwhile. Returns when the close came.
    def send(self, port, data, timeout=600):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            s.settimeout(timeout)
            while s.recv(4096):
                pass
        return time.monotonic()

    def close(self):
        for child in self.children:
            self.stop(child)
        subprocess.run(["bash", os.path.join(ROOT, "tests/support/private-cupsd.sh"), "stop", self.cups_dir],
                       capture_output=True)


def peak_kib(pid, key="VmHWM"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def job_bytes(size):
    line = b"TEXT 10,10,\"3\",0,1,1,\"bench\"\r\n"
    return (line * (size // len(line) + 1))[:size]


def throughput(bench, megabytes, rounds):
    best = {}
    for _ in range(rounds):
        for name, value in throughput_round(bench, megabytes).items():
            # The least CPU time, the most of the rest.
            pick = min if name.endswith(" cpu") else max
            best[name] = pick(best.get(name, value), value)
    return best


def throughput_round(bench, megabytes):
    data = job_bytes(megabytes << 20)
    results = {}
    for name in ("socat", "VelProxyPrint"):
        sim, raw = bench.printersim()
        forwarder, port = bench.start_forwarder(name)
        pid = (forwarder or bench.proxy).pid
        cpu = cpu_seconds(pid)
        start = time.monotonic()
        sender = threading.Thread(target=bench.send, args=(port, data), daemon=True)
        sender.start()
        wait_for(lambda: os.path.exists(raw) and os.path.getsize(raw) >= len(data), 300, name + " throughput")
        results[name] = len(data) / (time.monotonic() - start) / 1e6
        results[name + " cpu"] = (cpu_seconds(pid) - cpu) * 1000 / (len(data) / 2**20)
        sender.join(30)
        if name == "VelProxyPrint":
            # The chunks logged one by one, and the count of those beyond the log's bound.
            with open(bench.log_path()) as f:
                log = f.read()
            sizes = [int(n) for n in re.findall(r"Transparent data length: (\d+)", log)]
            unlogged = [(int(n), int(b)) for n, b in re.findall(r"and not logged: (\d+) \( (\d+) bytes\)", log)]
            chunks = len(sizes) + sum(n for n, _ in unlogged)
            results["chunk"] = (sum(sizes) + sum(b for _, b in unlogged)) / chunks if chunks else 0
        bench.stop(forwarder)
        bench.stop(sim)
    return results


def latency(bench, chunks):
    results = {}
    for name in ("socat", "VelProxyPrint"):
        printer = RecordingPrinter(bench.bt)
        forwarder, port = bench.start_forwarder(name)
        samples = []
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            chunk = b"x" * 100
            for i in range(chunks):
                sent = time.monotonic()
                s.sendall(chunk)
                printer.wait_received((i + 1) * 100)
                samples.append((printer.last_time - sent) * 1e6)
        samples.sort()
        results[name] = (statistics.median(samples), samples[int(len(samples) * 0.99) - 1])
        bench.stop(forwarder)
        printer.close()
    return results


def memory(bench, megabytes):
    sim, raw = bench.printersim(rate=RATE)
    bench.start_proxy()
    idle = (peak_kib(bench.proxy.pid, "VmRSS"), peak_kib(bench.proxy.pid))
    data = job_bytes(megabytes << 20)
    sender = threading.Thread(target=bench.send, args=(bench.port, data), daemon=True)
    sender.start()
    rss_peak = 0
    # The bridge closes the sender's connection once the printer has the last byte.
    end = time.monotonic() + len(data) / RATE * 2 + 60
    while sender.is_alive() and time.monotonic() < end:
        rss_peak = max(rss_peak, peak_kib(bench.proxy.pid, "VmRSS"))
        time.sleep(0.05)
    if sender.is_alive():
        raise RuntimeError("memory: the job did not reach the printer in time")
    peak = peak_kib(bench.proxy.pid)
    time.sleep(1)
    after = peak_kib(bench.proxy.pid, "VmRSS")
    bench.stop(sim)
    return {"idle": idle, "hwm": peak, "rss_peak": rss_peak, "after": after}


def beyond(bench, megabytes, seconds=10):
    """A job beyond the bridge's bound into printersim reading at 50 KB/s: once the bridge
    holds as much as it may, VelProxyPrint's CPU share over some seconds and its resident
    memory above idle (the job is given up afterwards)."""
    sim, _ = bench.printersim(rate=RATE)
    bench.start_proxy()
    pid = bench.proxy.pid
    idle = peak_kib(pid, "VmRSS")
    s, sent = push(bench.port, job_bytes(megabytes << 20))
    time.sleep(1)
    cpu, start = cpu_seconds(pid), time.monotonic()
    rss = 0
    while time.monotonic() - start < seconds:
        rss = max(rss, peak_kib(pid, "VmRSS"))
        time.sleep(0.05)
    share = (cpu_seconds(pid) - cpu) / (time.monotonic() - start)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    wait_for(lambda: "given up by its sender" in open(bench.log_path()).read(), 30, "the bridge to drop the job")
    bench.stop(sim)
    return {"share": share, "rss": rss - idle, "sent": sent, "seconds": seconds}


def completion(bench, size):
    results = {}
    path = os.path.join(bench.work, "completion.job")
    with open(path, "wb") as f:
        f.write(job_bytes(size))
    for name, queue in (("socat", "bench-socat"), ("VelProxyPrint", "bench-proxy")):
        printer = RecordingPrinter(bench.bt, rate=RATE)
        forwarder, _ = bench.start_forwarder(name)
        out = subprocess.run(["lp", "-d", queue, "-o", "raw", path], env=bench.env, capture_output=True,
                             text=True, check=True).stdout
        job = re.search(r"request id is (\S+)", out).group(1)
        start = time.monotonic()

        def done():
            listed = subprocess.run(["lpstat", "-W", "completed", "-o", queue], env=bench.env,
                                    capture_output=True, text=True).stdout
            return job + " " in listed

        wait_for(done, 300, name + " job completion")
        completed = time.monotonic()
        printer.wait_received(size, 300)
        results[name] = (completed - start, printer.last_time - start)
        bench.stop(forwarder)
        printer.close()
    return results


def log_time(stamp):
    """A log line's local time stamp as time.time() would have given it."""
    return time.mktime(time.strptime(stamp[:19], "%Y-%m-%d %H:%M:%S")) + float("0" + stamp[19:])


def log_stamps(log, pattern):
    """The times of the log lines whose text after the level matches pattern."""
    return [log_time(t) for t in re.findall(r"^\[([\d:. -]+)\] \[\w+\] " + pattern, log, re.M)]


def connect_block(bench):
    with open(bench.log_path()) as f:
        log = f.read()
    stamps = []
    for begin, end in re.findall(r"\[([\d:. -]+)\] \[debug\] ex connect \"[^\n]*\n(?:.*\n)*?\[([\d:. -]+)\] "
                                 r"\[debug\] ex connect done!", log):
        stamps.append(log_time(end) - log_time(begin))
    return stamps


def tspl_job(pages):
    """A job as the filter writes it: a head of line feeds, then 4 x 6 in pages at 203 dpi,
    each one raw BITMAP with a black band where its number says. Returns the job and the
    offsets of its pages."""
    width, height = 101, 1218
    job = bytearray(b"\n" * 64)
    starts = []
    for page in range(pages):
        bitmap = bytearray(b"\xff" * (width * height))
        band = page * 120 % (height - 60)
        bitmap[band * width:(band + 60) * width] = bytes(60 * width)
        starts.append(len(job))
        job += b"SIZE 101.6 mm, 152.4 mm\r\nGAP 3.0 mm, 0.0 mm\r\nCLS\r\n"
        job += b"BITMAP 0,0,%d,%d,0," % (width, height) + bitmap + b"\r\nPRINT 1,1\r\n"
    return bytes(job), starts


def resume(bench, pages):
    data, starts = tspl_job(pages)
    cut = len(data) // 2
    sim, raw1 = bench.printersim(rate=RATE, drop_once=cut)
    bench.start_proxy()
    began = time.time()
    closed = {}

    def send():
        closed["at"] = bench.send(bench.port, data, 300)
        closed["wall"] = time.time()

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    # Both passes at the printer's rate, the bridge's 30 s reconnect interval, some slack.
    sender.join(len(data) * 2 / RATE + RECONNECT_S + 60)
    if "at" not in closed:
        raise RuntimeError("resume: the bridge did not close the sender's connection in time")
    with open(bench.log_path()) as f:
        log = f.read()
    ups = log_stamps(log, r"procBTConnected$")
    downs = log_stamps(log, r"procBTDisconnected$")
    again_from = re.search(r"it goes again from byte (\d+)", log)
    opened = [t for t, line in sim.lines if line.startswith("job 2 open")]
    bench.stop(sim)
    if len(ups) < 2 or not downs or not again_from or not opened:
        raise RuntimeError("resume: no second link in the log or at the printer")
    raw2 = os.path.join(sim.out, "job-002", "raw.bin")
    with open(raw2, "rb") as f:
        second = f.read()
    first = os.path.getsize(raw1)
    resumed = int(again_from.group(1))
    labels = [len([n for n in os.listdir(os.path.join(sim.out, job)) if n.startswith("label-")])
              for job in ("job-001", "job-002")]
    return {
        "size": len(data), "cut": cut, "head": starts[0], "first": first, "second": len(second), "left": len(data) - first,
        "resumed": resumed, "page": starts.index(resumed) + 1 if resumed in starts else 0,
        "whole": second == data[:starts[0]] + data[resumed:], "labels": labels,
        "down": downs[0] - began, "gap": ups[1] - downs[0],
        "from_up": closed["wall"] - ups[1], "from_open": closed["at"] - opened[0],
    }


def tcp_inq(port):
    """Bytes waiting, unread, in the established socket whose local port is port."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "01" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return 0


def outq(sock):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def push(port, data, stall=3.0, limit=120):
    """Sends data until all is sent or nothing more goes for stall seconds; returns the
    still open socket and the bytes sent."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    view = memoryview(data)
    sent = 0
    moved = time.monotonic()
    end = moved + limit
    while sent < len(data) and time.monotonic() - moved < stall and time.monotonic() < end:
        if select.select([], [s], [], 0.1)[1]:
            try:
                sent += s.send(view[sent:sent + (1 << 20)])
                moved = time.monotonic()
            except BlockingIOError:
                pass
    return s, sent


def held_memory(bench, megabytes):
    sim, _ = bench.printersim(off=True)
    bench.start_proxy(link=False)
    # The first link attempt, refused at once, is over.
    wait_for(lambda: "procBTError" in open(bench.log_path()).read(), 30, "the first link attempt")
    time.sleep(0.5)
    pid = bench.proxy.pid
    idle = (peak_kib(pid, "VmRSS"), peak_kib(pid))
    data = job_bytes(megabytes << 20)
    s, sent = push(bench.port, data)
    if sent == len(data):
        s.shutdown(socket.SHUT_WR)
        wait_for(lambda: outq(s) == 0 and tcp_inq(bench.port) == 0, 60, "the bridge to read the job")
    held = (peak_kib(pid, "VmRSS"), peak_kib(pid))
    waiting = outq(s) + tcp_inq(bench.port)
    # A reset: the sender gives the job up, and the bridge drops it.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    wait_for(lambda: "given up by its sender" in open(bench.log_path()).read(), 30, "the bridge to drop the job")
    bench.stop(sim)
    return {"size": len(data), "sent": sent, "waiting": waiting, "idle": idle, "held": held}


def sample_pdf(work):
    path = os.path.join(work, "sample-label.pdf")
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + path,
                    os.path.join(ROOT, "tools/sample-label.ps")], check=True)
    return path


def label_times(sim):
    """When each label's PRINT reached the printer (its "job N label" line)."""
    return [t for t, line in list(sim.lines) if re.match(r"job \d+ label ", line)]


def job_raw(sim):
    """The bytes the printer got, its jobs (links) one after the other."""
    data = b""
    for job in sorted(n for n in os.listdir(sim.out) if n.startswith("job-")):
        with open(os.path.join(sim.out, job, "raw.bin"), "rb") as f:
            data += f.read()
    return data


def end_to_end(bench, rounds, rate):
    """The sample label printed with lp on the bridge's queue and on a direct socket queue,
    alternating, after one round each not counted: lp's start to the label's last byte at
    the printer, in seconds, for each queue; and the bytes of one job on the link."""
    pdf = sample_pdf(bench.work)
    bt, _ = bench.printersim(rate=rate)
    direct, _ = bench.printersim(rate=rate, tcp=True)
    bench.run(["lpadmin", "-p", "bench-direct", "-E", "-v", f"socket://127.0.0.1:{direct.port}/?snmp=false",
               "-P", PPD])
    bench.start_proxy()
    queues = (("VelProxyPrint", "bench-proxy", bt), ("direct", "bench-direct", direct))
    times = {name: [] for name, _, _ in queues}
    for round_ in range(rounds + 1):
        order = queues if round_ % 2 == 0 else queues[::-1]
        for name, queue, sim in order:
            count = len(label_times(sim))
            start = time.monotonic()
            out = subprocess.run(["lp", "-d", queue, pdf], env=bench.env, capture_output=True, text=True,
                                 check=True).stdout
            job = re.search(r"request id is (\S+)", out).group(1)
            wait_for(lambda: len(label_times(sim)) > count, 120, name + " label")
            if round_ > 0:
                times[name].append(label_times(sim)[count] - start)

            def completed():
                listed = subprocess.run(["lpstat", "-W", "completed", "-o", queue], env=bench.env,
                                        capture_output=True, text=True).stdout
                return job + " " in listed

            # The next job starts on an idle scheduler and printer.
            wait_for(completed, 120, name + " job completion")
    bench.stop(bench.proxy)
    bench.proxy = None
    bench.stop(bt)
    bench.stop(direct)
    per_job = job_raw(direct)
    one = len(per_job) // (rounds + 1)
    same = job_raw(bt) == per_job and per_job == per_job[:one] * (rounds + 1)
    pairs = [a - b for a, b in zip(times["VelProxyPrint"], times["direct"])]
    return {"times": times, "pairs": pairs, "bytes": one, "same": same,
            "labels": (len(label_times(bt)), len(label_times(direct)))}


def spread(values, scale=1, digits=3):
    return (f"{statistics.median(values) * scale:.{digits}f} ({min(values) * scale:.{digits}f} to "
            f"{max(values) * scale:.{digits}f})")


SECTIONS = ("throughput", "latency", "memory", "beyond", "completion", "e2e", "resume", "held")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--throughput-mb", default="32,200",
                        help="job sizes of the throughput rows: within the bridge's bound a job (64 MiB) and beyond")
    parser.add_argument("--memory-mb", type=int, default=5)
    parser.add_argument("--beyond-mb", type=int, default=100, help="the job beyond the bound, for a printer at 50 KB/s")
    parser.add_argument("--chunks", type=int, default=20000)
    parser.add_argument("--completion-kb", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3, help="throughput rounds; the best of each side counts")
    parser.add_argument("--resume-pages", type=int, default=9)
    parser.add_argument("--held-mb", default="5,50,100", help="job sizes held for a printer switched off")
    parser.add_argument("--e2e-rounds", type=int, default=10, help="end-to-end rounds of each queue")
    parser.add_argument("--only", choices=SECTIONS, action="append", help="this section only (repeatable)")
    args = parser.parse_args()
    want = lambda section: not args.only or section in args.only
    held_sizes = [int(n) for n in args.held_mb.split(",")]
    throughput_sizes = [int(n) for n in args.throughput_mb.split(",")]
    work = tempfile.mkdtemp(prefix="velproxybench-", dir="/tmp")
    os.chmod(work, 0o755)
    bench = Bench(os.path.abspath(args.build), work)
    try:
        if want("throughput"):
            for megabytes in throughput_sizes:
                t = throughput(bench, megabytes, args.rounds)
                print(f"throughput, {megabytes} MB into printersim, best of {args.rounds}: socat "
                      f"{t['socat']:.1f} MB/s, VelProxyPrint {t['VelProxyPrint']:.1f} MB/s (ratio "
                      f"{t['VelProxyPrint'] / t['socat']:.2f}; {t['chunk'] / 1024:.1f} KiB per chunk); CPU time per MB, "
                      f"least of the rounds: socat {t['socat cpu']:.1f} ms, VelProxyPrint {t['VelProxyPrint cpu']:.1f} ms")
            block = connect_block(bench)
            if block:
                print(f"blueutil connect sequence blocking the GUI thread: {max(block):.2f} s per link-up")
        if want("latency"):
            lat = latency(bench, args.chunks)
            print(f"latency per 100-byte chunk ({args.chunks} chunks): socat p50 {lat['socat'][0]:.0f} us "
                  f"p99 {lat['socat'][1]:.0f} us; VelProxyPrint p50 {lat['VelProxyPrint'][0]:.0f} us "
                  f"p99 {lat['VelProxyPrint'][1]:.0f} us (p99 ratio {lat['VelProxyPrint'][1] / lat['socat'][1]:.2f})")
        if want("memory"):
            m = memory(bench, args.memory_mb)
            (idle_rss, idle_hwm) = m["idle"]
            print(f"memory, {args.memory_mb} MB job into a printer reading 50 KB/s, above idle with the link up "
                  f"(VmRSS {idle_rss} KiB, VmHWM {idle_hwm} KiB): peak VmHWM +{m['hwm'] - idle_hwm} KiB, largest "
                  f"VmRSS sampled +{m['rss_peak'] - idle_rss} KiB, VmRSS once delivered +{m['after'] - idle_rss} KiB")
        if want("beyond"):
            b = beyond(bench, args.beyond_mb)
            print(f"beyond the bound, {args.beyond_mb} MB job into a printer reading 50 KB/s, the sender stalled after "
                  f"{b['sent'] / 2**20:.1f} MiB: VelProxyPrint's CPU {b['share'] * 100:.1f} % of a core over "
                  f"{b['seconds']} s, largest VmRSS sampled +{b['rss']} KiB above idle")
        if want("completion"):
            c = completion(bench, args.completion_kb * 1024)
            for name in ("socat", "VelProxyPrint"):
                done, last = c[name]
                print(f"completion, {args.completion_kb} KB raw job, printer at 50 KB/s, {name}: CUPS completed "
                      f"{done:.2f} s, printer's last byte {last:.2f} s ({done - last:+.2f} s)")
        if want("e2e"):
            for rate in (0, RATE):
                e = end_to_end(bench, args.e2e_rounds, rate)
                reading = f"reading {rate // 1024} KB/s" if rate else "reading without limit"
                print(f"end to end, sample label PDF with lp to its last byte at the printer ({reading}), "
                      f"{args.e2e_rounds} rounds alternating, median (least to most) s: direct socket queue "
                      f"{spread(e['times']['direct'])}, VelProxyPrint's queue {spread(e['times']['VelProxyPrint'])}; "
                      f"VelProxyPrint minus direct, round by round, {spread(e['pairs'], 1000, 0)} ms")
                print(f"end to end: {e['bytes']} bytes of TSPL on the link per label (ZIP, the default; "
                      f"{e['bytes'] / RATE:.2f} s at 50 KB/s); labels printed {e['labels'][0]} + {e['labels'][1]}; "
                      f"both printers got the same bytes for every job: {'yes' if e['same'] else 'NO'}")
        if want("resume"):
            r = resume(bench, args.resume_pages)
            print(f"resume, {args.resume_pages}-page TSPL job of {r['size']} bytes into printersim at 50 KB/s, first link "
                  f"dropped after {r['cut']} bytes: link down {r['down']:.2f} s after the job began, up again "
                  f"{r['gap']:.2f} s later (the bridge's {RECONNECT_S} s reconnect tick; not counted below)")
            print(f"resume: second link-up (log's procBTConnected) to the job's last byte at the printer (the sender's "
                  f"connection closed) {r['from_up']:.2f} s; from the printer's job-002 opening {r['from_open']:.2f} s; "
                  f"its {r['second']} bytes take {r['second'] / RATE:.2f} s at 50 KB/s")
            print(f"resume: the printer had {r['first']} bytes on the first link, {r['left']} were left; the second "
                  f"carried {r['second']}: {r['second'] - r['left']} bytes went again (the {r['head']}-byte head and the "
                  f"{r['first'] - r['resumed']} bytes of page {r['page']} from its start at byte {r['resumed']}); the second "
                  f"link got the head and the job from there: {'yes' if r['whole'] else 'NO'}; labels printed "
                  f"{r['labels'][0]} + {r['labels'][1]} of {args.resume_pages}")
        if want("held"):
            for mb in held_sizes:
                h = held_memory(bench, mb)
                (idle_rss, idle_hwm), (rss, hwm) = h["idle"], h["held"]
                line = (f"held memory, {mb} MB job, printer switched off: VelProxyPrint VmRSS {rss} KiB "
                        f"(+{rss - idle_rss} KiB above idle {idle_rss}), VmHWM {hwm} KiB (+{hwm - idle_hwm} KiB above "
                        f"idle {idle_hwm})")
                if h["sent"] < h["size"]:
                    line += (f"; the sender stalled after {h['sent']} of {h['size']} bytes "
                             f"({h['sent'] / 2**20:.1f} MiB; {h['waiting']} of them wait in the two sockets, "
                             f"so the bridge took {(h['sent'] - h['waiting']) / 2**20:.2f} MiB)")
                print(line)
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
