#!/usr/bin/env python3
"""Memory of the bridge through a burst of hostile connections, and after it, per allocator.

Starts `fenra-bridge serve` on a local chain (as bench/whole_path.py does), opens --conns
connections to its proxy that each send most of a request header (--header-kib) and never the
blank line that ends it, holds them a few seconds, closes them all and waits. It reads VmRSS of the
bridge before (baseline), at the peak, and --settle seconds after the burst, for each allocator
variant in the same run:

  glibc       the system allocator as it comes
  arena1      glibc with MALLOC_ARENA_MAX=1 (one arena: freed memory is not spread over many)
  jemalloc    Debian's libjemalloc2, preloaded
  mimalloc    Debian's libmimalloc2.0, preloaded

  bench/burst_memory.py --bridge build/release/src/fenra-bridge
  bench/burst_memory.py --only glibc,jemalloc --conns 2000 --out /tmp/burst.md
"""
import argparse
import os
import resource
import selectors
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_path  # noqa: E402

PRELOADS = {
    "jemalloc": "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2",
    "mimalloc": "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2",
}
VARIANTS = ["glibc", "arena1", "jemalloc", "mimalloc"]


def rss_mib(pid):
    return whole_path.rss_kib(pid, "VmRSS") / 1024


def burst(proxy, conns, header_kib):
    host, port = proxy.rsplit(":", 1)
    head = (b"GET http://site.zarn/ HTTP/1.1\r\nHost: site.zarn\r\nX-A: " +
            b"a" * (header_kib * 1024) + b"\r\n")
    socks = []
    for _ in range(conns):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, int(port)))
        socks.append(s)
    pending = {s: head for s in socks}
    poll = selectors.DefaultSelector()
    for s in socks:
        poll.register(s, selectors.EVENT_WRITE)
    end = time.time() + 60
    while pending and time.time() < end:
        for key, _ in poll.select(0.5):
            s = key.fileobj
            try:
                n = s.send(pending[s])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                n = len(pending[s])
            rest = pending[s][n:]
            if rest:
                pending[s] = rest
            else:
                del pending[s]
                poll.unregister(s)
    poll.close()
    return socks


def measure(bench, variant, a):
    env_before = dict(os.environ)
    try:
        if variant == "arena1":
            os.environ["MALLOC_ARENA_MAX"] = "1"
        elif variant in PRELOADS:
            if not os.path.exists(PRELOADS[variant]):
                return None
            os.environ["LD_PRELOAD"] = PRELOADS[variant]
        pid, proxy, _, _ = bench.up_fenra()
    finally:
        os.environ.clear()
        os.environ.update(env_before)
    time.sleep(1)
    base = rss_mib(pid)
    socks = burst(proxy, a.conns, a.header_kib)
    time.sleep(a.hold)
    peak = rss_mib(pid)
    for s in socks:
        s.close()
    time.sleep(a.settle)
    after = rss_mib(pid)
    bench.stop_all()
    bench.procs.clear()
    return base, peak, after


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--bridge", default=os.path.join(whole_path.ROOT,
                                                    "build/release/src/fenra-bridge"))
    p.add_argument("--conns", type=int, default=5000)
    p.add_argument("--header-kib", type=int, default=60)
    p.add_argument("--hold", type=float, default=3)
    p.add_argument("--settle", type=float, default=5)
    p.add_argument("--only", default=",".join(VARIANTS))
    p.add_argument("--out", default="")
    a = p.parse_args()
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = []
    for variant in a.only.split(","):
        with tempfile.TemporaryDirectory(prefix="fenra-burst-") as work:
            args = argparse.Namespace(bridge=a.bridge, load=None, addr="127.0.0.2", size_mib=0)
            bench = whole_path.Bench(args, work)
            bench.pin = "0" * 64
            try:
                got = measure(bench, variant, a)
            finally:
                bench.stop_all()
        if got is None:
            print(f"{variant}: not installed, skipped", file=sys.stderr)
            continue
        rows.append((variant, *got))
        print(f"{variant}: baseline {got[0]:.1f} MiB, peak {got[1]:.1f} MiB, "
              f"after {got[2]:.1f} MiB", file=sys.stderr)
    text = (f"{a.conns} connections, each {a.header_kib} KiB of an unfinished header, held "
            f"{a.hold:g} s, then closed; RSS read {a.settle:g} s later.\n\n"
            "| allocator | baseline (MiB) | peak (MiB) | after the burst (MiB) | kept (MiB) |\n"
            "|---|---|---|---|---|\n")
    for v, base, peak, after in rows:
        text += f"| {v} | {base:.1f} | {peak:.1f} | {after:.1f} | {after - base:.1f} |\n"
    print(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
