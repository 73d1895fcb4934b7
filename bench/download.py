#!/usr/bin/env python3
"""One large download through the bridge, side by side with nginx and the origin reached directly.

The same origin, chain and client as bench/whole_path.py (nginx with TLS on ADDR:443, the local
chain pinning it, `fenra-load download`: one connection, one GET, request to last byte), but only
the download, for several file sizes and several bridges at once (--bridge NAME=PATH, repeated;
e.g. an older build as "before"). Every round downloads each size once through every system, in
an order that turns from round to round; each ratio is taken within its round (ours over the
origin's, ours over nginx's), and the table gives the median and the range over the rounds.

Run everything on a set of CPUs of its own (children inherit it):

  taskset -c 4-7 bench/download.py --sizes 256,1024 --rounds 3 \\
      --bridge before=/old/build/release/src/fenra-bridge --bridge after=build/release/src/fenra-bridge

--perf NAME downloads the largest size once more through that bridge under `perf record -g` (into
--perf-out; --perf-all records every process on the run's CPUs) and `perf stat`, and prints each
of its threads' time on a CPU and time waiting for one (/proc schedstat) and, a moment in, the
sockets' buffers and windows (`ss -tmi`); --strace-out adds one download under strace, summed up
by socket call and size.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import first_visit  # noqa: E402
import whole_path  # noqa: E402
from whole_path import run  # noqa: E402

# Where this script's section of bench/RESULTS.md begins; it ends at the next such mark.
MARK = "<!-- download: written by bench/download.py -->"


def big(size):
    return f"/big-{size}.bin"


def write_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:  # written out, so it is in the page cache before the first read
        for _ in range(mib):
            f.write(block)


def spread(values, fmt):
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="256,1024", help="file sizes in MiB, comma-separated")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(whole_path.ROOT, "build/release"))
    ap.add_argument("--bridge", action="append", default=[],
                    help="NAME=PATH of a fenra-bridge to measure (repeatable; default: the build's)")
    ap.add_argument("--load")
    ap.add_argument("--no-nginx", action="store_true", help="leave out the nginx reverse proxy")
    ap.add_argument("--addr", default="127.0.0.79",
                    help="loopback address of the origin, or random")
    ap.add_argument("--perf", default="", help="NAME of a bridge to profile (perf record -g)")
    ap.add_argument("--perf-out", default="/tmp/fenra-download.perf.data")
    ap.add_argument("--perf-all", action="store_true",
                    help="profile every process on the run's CPUs, not only the bridge")
    ap.add_argument("--strace-out", default="",
                    help="also trace the profiled bridge's socket calls of one download (strace)")
    ap.add_argument("--note", default="")
    ap.add_argument("--out", default="", help="also write the section into this file")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    bridges = [b.split("=", 1) for b in args.bridge] or [
        ["fenra", os.path.join(args.build, "src/fenra-bridge")]]
    args.load = args.load or os.path.join(args.build, "bench/fenra-load")
    if args.addr == "random":
        args.addr = whole_path.random_loopback()
    # Exit code 77 tells CTest the smoke run was skipped, not failed.
    if os.geteuid() != 0:
        print("download: needs root: the origin listens on port 443 of a loopback address",
              file=sys.stderr)
        sys.exit(77)
    if not os.path.isdir(os.path.join(whole_path.ROOT, "devnet/node_modules")):
        print("download: the local chain needs devnet/node_modules (scripts/setup)",
              file=sys.stderr)
        sys.exit(77)

    started = time.gmtime()
    load_before = os.getloadavg()
    cpus = sorted(os.sched_getaffinity(0))
    # One nginx worker: one connection is served by one worker however many there are.
    wp = argparse.Namespace(size_mib=1, addr=args.addr, load=args.load, nginx_workers=1)
    speeds = {}  # system -> size -> [MiB/s per round]
    cpu = {}  # system -> size -> [its process's CPU ms per MiB, per round]
    with tempfile.TemporaryDirectory(prefix="fenra-download-") as work:
        bench = whole_path.Bench(wp, work)
        try:
            bench.make_origin()
            for s in sizes:
                write_file(f"{work}/www{big(s)}", s)
            chain = bench.start_chain()
            systems = {"origin": bench.up_origin()}
            if not args.no_nginx:
                systems["nginx"] = bench.up_nginx()
            for name, path in bridges:
                systems[name] = first_visit.start_bridge(bench, name, path, work, chain)[1]
            for where in systems.values():  # each works end to end, the site's pins are known
                bench.loadgen("get", whole_path.SITE, where, ["--path", "/small.html"])
            names = list(systems)
            for r in range(args.rounds):
                order = names[r % len(names):] + names[:r % len(names)]
                for s in sizes:
                    for name in order:
                        cpu0 = whole_path.cpu_seconds(systems[name][0])
                        d = bench.loadgen("download", whole_path.SITE, systems[name],
                                          ["--path", big(s)])
                        cpu.setdefault(name, {}).setdefault(s, []).append(
                            (whole_path.cpu_seconds(systems[name][0]) - cpu0) * 1000 / s)
                        if d["bytes"] != s << 20:
                            raise RuntimeError(f"{name}: {d['bytes']} bytes of {s} MiB")
                        speeds.setdefault(name, {}).setdefault(s, []).append(d["mib_per_s"])
                        print(f"download: round {r + 1}, {s} MiB, {name}: {d['mib_per_s']:.0f}"
                              " MiB/s", file=sys.stderr)
            if args.perf:
                profile(bench, systems[args.perf], max(sizes), args.perf_out,
                        cpus if args.perf_all else None)
            if args.perf and args.strace_out:
                trace(bench, systems[args.perf], max(sizes), args.strace_out)
        except Exception:
            bench.print_logs()
            raise
        finally:
            bench.stop_all()

    section = report(args, sizes, speeds, cpu, bridges, started, load_before, cpus)
    print(section)
    if args.out:
        old = open(args.out).read() if os.path.exists(args.out) else ""
        if MARK in old:
            begin = old.index(MARK)
            end = old.find("<!-- ", begin + len(MARK))
            old = old[:begin] + section + ("\n" + old[end:] if end >= 0 else "")
        else:
            old = old.rstrip("\n") + "\n\n" + section
        with open(args.out, "w") as f:
            f.write(old)


def profile(bench, where, size, out, cpus):
    pid = where[0]
    target = ["-a", "-C", ",".join(map(str, cpus))] if cpus else ["-p", str(pid)]
    rec = subprocess.Popen(["perf", "record", "-g", "-o", out] + target,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stat = subprocess.Popen(["perf", "stat"] + (["-e", "task-clock", "--per-thread"] if cpus else [])
                            + ["-p", str(pid)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    # The sockets' buffers and windows a moment into the download.
    snap = threading.Timer(0.3, lambda: print(run(["ss", "-tmnpi", "state", "established"]),
                                                file=sys.stderr))
    snap.start()
    sched0 = schedstat(pid)
    d = bench.loadgen("download", whole_path.SITE, where, ["--path", big(size)])
    sched1 = schedstat(pid)
    snap.join()
    for tid, (cpu, wait, slices) in sched1.items():
        c0, w0, s0 = sched0.get(tid, (0, 0, 0))
        print(f"download: thread {tid}: {(cpu - c0) / 1e6:.0f} ms on a CPU, "
              f"{(wait - w0) / 1e6:.0f} ms waiting for one, {slices - s0} time slices",
              file=sys.stderr)
    for p in (rec, stat):
        p.send_signal(2)
    rec.wait()
    print(f"download: profiled {size} MiB at {d['mib_per_s']:.0f} MiB/s into {out}\n" +
          stat.communicate()[1], file=sys.stderr)


def schedstat(pid):
    """Per thread: nanoseconds run, nanoseconds runnable but waiting for a CPU, time slices."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            out[tid] = tuple(int(x) for x in f.read().split())
    return out


def trace(bench, where, size, out):
    """The sizes of the bridge's socket reads and writes during one download (strace slows it:
    the speed is not a figure), summed up by call and size."""
    t = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=sendto,recvfrom,sendmsg,recvmsg,"
                          "epoll_wait", "-o", out, "-p", str(where[0])],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    bench.loadgen("download", whole_path.SITE, where, ["--path", big(size)])
    t.send_signal(2)
    t.wait()
    calls = {}
    for line in open(out):
        m = re.search(r"(\w+)\((\d+),.*= (-?\d+)", line)
        if m:
            key = (m.group(1), int(m.group(2)), int(m.group(3)) if int(m.group(3)) < 0 else
                   min(int(m.group(3)) // 4096 * 4096, 1 << 20))
            calls[key] = calls.get(key, 0) + 1
    print("download: socket calls (call, fd, bytes rounded down to 4 KiB): count", file=sys.stderr)
    for key, n in sorted(calls.items(), key=lambda kv: -kv[1])[:30]:
        print(f"  {key}: {n}", file=sys.stderr)


def report(args, sizes, speeds, cpu, bridges, started, load_before, cpus):
    mib = lambda v: f"{v:.0f}"  # noqa: E731
    ratio = lambda v: f"{v:.2f}"  # noqa: E731
    others = [n for n in ("origin", "nginx") if n in speeds]
    head = ["size", "system", "MiB/s"] + [f"/ {n}" for n in others] + ["CPU ms per MiB"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for s in sizes:
        for name in speeds:
            row = [f"{s} MiB", name, spread(speeds[name][s], mib)]
            for o in others:
                rel = [a / b for a, b in zip(speeds[name][s], speeds[o][s])]
                row.append("" if name == o else spread(rel, ratio))
            row.append(spread(cpu[name][s], ratio))
            lines.append("| " + " | ".join(row) + " |")
    used = "; ".join(f"{n}: `{os.path.relpath(p, whole_path.ROOT)}`" for n, p in bridges)
    return f"""{MARK}
# Large download: one connection, one GET

Written by `bench/download.py` ({args.rounds} rounds; each figure the median with the range over
the rounds in brackets, each ratio taken within its round). CPU is the user and system time of
the system's own process during its downloads (for the origin, the origin's), per MiB.

- date: {time.strftime('%Y-%m-%d %H:%M UTC', started)}; machine: {whole_path.machine()}
- CPUs of the run: {','.join(map(str, cpus))}; load average (1/5/15 min) at the start:
  {' '.join(f'{x:.2f}' for x in load_before)}, at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}
- bridges: {used}
{('- ' + args.note) if args.note else ''}

""" + "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
