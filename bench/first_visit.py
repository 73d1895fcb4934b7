#!/usr/bin/env python3
"""The first visit of a never-seen name over links with latency, against its floor.

The providers (three anvil nodes) and the site (nginx) each sit behind a delaying relay of our
own (this kernel has no netem): every byte is held --provider-ms (one way) on the providers'
links and --site-ms on the site's, in both directions, and a new connection's first bytes are
held one round trip more, as the TCP handshake costs on a real link. For never-seen names it
measures the first byte through `fenra-bridge serve` and straight from the site (through its
relay), and the round trip of one provider call on a kept connection; the floor of a first visit
is one provider round trip plus the direct time, and the goal is first byte / floor <= 1.1. A
repeat visit (pins cached, the site's connection kept by the bridge) is reported against the
direct time too.

Several bridges can be measured in the same run, side by side on the same chain, relays and
site (--bridge NAME=PATH, repeated; e.g. the build of an older commit as "before"). Each one is
a fresh process, so every name is never-seen by it; the names are visited in turns.

It also times the two ways a bridge can ask one provider for several records in one round:
calls in parallel on kept connections, one JSON-RPC batch on one kept connection, and parallel
calls when only one connection is kept (the others are new).

Needs root (the site listens on port 443 of a loopback address), node with devnet/node_modules,
nginx and a release build (fenra-bridge, fenra-load):

  bench/first_visit.py --out bench/RESULTS.md
  bench/first_visit.py --bridge before=/work/old/build/release/src/fenra-bridge \\
                       --bridge after=build/release/src/fenra-bridge --out bench/RESULTS.md
"""
import argparse
import asyncio
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_path  # noqa: E402

# Where this script's section of bench/RESULTS.md begins; it ends at the next such mark.
MARK = "<!-- first visit: written by bench/first_visit.py -->"


class Relays:
    """TCP relays that hold every chunk for a fixed time in each direction, keeping its order,
    and a new connection's first bytes one round trip more (the handshake of a real link)."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def add(self, listen, port, target, target_port, delay_s):
        """delay_s: seconds, or a function giving them (read as each chunk arrives)."""
        delay = delay_s if callable(delay_s) else (lambda: delay_s)

        async def pump(reader, writer, not_before):
            queue = asyncio.Queue()

            async def send():
                while True:
                    due, data = await queue.get()
                    if data is None:
                        break
                    await asyncio.sleep(max(0, due - time.monotonic()))
                    writer.write(data)
                    await writer.drain()
                writer.close()

            sender = asyncio.ensure_future(send())
            try:
                while data := await reader.read(1 << 16):
                    queue.put_nowait((max(time.monotonic(), not_before) + delay(), data))
            except OSError:
                pass
            queue.put_nowait((max(time.monotonic(), not_before) + delay(), None))
            await sender

        async def client(reader, writer):
            # The client's connect() returned at once; on a real link its first bytes could
            # leave only after the SYN and SYN-ACK went across.
            handshake_done = time.monotonic() + 2 * delay()
            try:
                up_r, up_w = await asyncio.open_connection(target, target_port)
            except OSError:
                writer.close()
                return
            await asyncio.gather(pump(reader, up_w, handshake_done),
                                 pump(up_r, writer, handshake_done), return_exceptions=True)

        async def start():
            return await asyncio.start_server(client, listen, port)

        server = asyncio.run_coroutine_threadsafe(start(), self.loop).result()
        return server.sockets[0].getsockname()[1]


def chain_behind(bench, relays, wp, args, site_delay, provider_delay):
    """The site behind a relay on args.relay_addr:443 and the local chain (its address records
    naming the relay) with each provider behind a relay of its own; the delays in seconds (or
    functions giving them). Returns the bridge's chain settings."""
    relays.add(args.relay_addr, 443, args.origin_addr, 443, site_delay)
    wp.addr = args.relay_addr
    chain = bench.start_chain()
    slow = []
    for url in chain["ZARN_CHAIN_RPC_URLS"].split(","):
        port = int(url.rsplit(":", 1)[1])
        slow.append("http://127.0.0.1:%d" % relays.add("127.0.0.1", 0, "127.0.0.1", port,
                                                       provider_delay))
    return dict(ZARN_CHAIN_RPC_URLS=",".join(slow),
                ZARN_CHAIN_ZONE_REGISTRY=chain["ZARN_CHAIN_ZONE_REGISTRY"])


def write_section(path, mark, section):
    """Puts a script's section (beginning with its mark) at the end of the results file, in place
    of the one it wrote before."""
    old = open(path).read() if os.path.exists(path) else ""
    if mark in old:
        before, _, rest = old.partition(mark)
        # Another script's section that follows this one stays where it is.
        nxt = rest.find("<!-- ", 1)
        old = before.rstrip("\n") + ("\n\n" + rest[nxt:] if nxt >= 0 else "")
    with open(path, "w") as f:
        f.write(old.rstrip("\n") + "\n\n" + section if old else section)


def rpc_body(registry, i=1):
    return {"jsonrpc": "2.0", "id": i, "method": "eth_call",
            "params": [{"to": registry, "data": "0xc5341e15"}, "latest"]}


def connect(url):
    host, port = re.match(r"http://([^:/]+):(\d+)", url).groups()
    return http.client.HTTPConnection(host, int(port), timeout=30)


def post(conn, body):
    t0 = time.monotonic()
    conn.request("POST", "/", json.dumps(body), {"Content-Type": "application/json"})
    answer = conn.getresponse().read()
    return (time.monotonic() - t0) * 1000, answer


def provider_rounds(url, registry, calls=3, rounds=9):
    """Median ms of one round of `calls` eth_calls to one provider, three ways."""
    warm = [connect(url) for _ in range(calls)]
    for c in warm:
        post(c, rpc_body(registry))  # connected and warm from here on
    pool = concurrent.futures.ThreadPoolExecutor(calls)
    single, parallel, batch, cold = [], [], [], []
    for _ in range(rounds):
        single.append(post(warm[0], rpc_body(registry))[0])
        t0 = time.monotonic()
        list(pool.map(lambda c: post(c, rpc_body(registry)), warm))
        parallel.append((time.monotonic() - t0) * 1000)
        ms, answer = post(warm[0], [rpc_body(registry, i) for i in range(calls)])
        if not isinstance(json.loads(answer), list) or len(json.loads(answer)) != calls:
            raise RuntimeError("the provider did not answer the batch: " + answer[:200].decode())
        batch.append(ms)
        fresh = [connect(url) for _ in range(calls - 1)]
        t0 = time.monotonic()
        list(pool.map(lambda c: post(c, rpc_body(registry)), [warm[0]] + fresh))
        cold.append((time.monotonic() - t0) * 1000)
        for c in fresh:
            c.close()
    for c in warm:
        c.close()
    pool.shutdown()
    return {k: statistics.median(v) for k, v in
            [("single", single), ("parallel", parallel), ("batch", batch), ("cold", cold)]}


def start_bridge(bench, name, path, work, env_chain):
    state = f"{work}/state-{name}"
    os.makedirs(state, mode=0o700)
    with open(f"{state}/zarn_direct", "w") as f:
        f.write("1")  # the consent a user gives on the first start
    port = whole_path.free_port()
    env = dict(os.environ, ZARN_STATE_DIR=state, ZARN_ALLOW_LOCAL_ADDRESSES="1", **env_chain)
    env.pop("DISPLAY", None)
    p = bench.start([path, "serve", "--listen", f"127.0.0.1:{port}"], f"bridge-{name}.log",
                    env=env)
    whole_path.wait_port("127.0.0.1", port, 60, p)
    return p, (p.pid, f"127.0.0.1:{port}", None, f"{state}/altls-ca/root.crt")


def latency_args(doc, rounds):
    """The arguments this script shares with others that set bridges beside a site over links
    with latency."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--provider-ms", type=float, default=40, help="one-way delay to the providers")
    ap.add_argument("--site-ms", type=float, default=20, help="one-way delay to the site")
    ap.add_argument("--rounds", type=int, default=rounds, help="rounds, each with new bridges")
    ap.add_argument("--build", default=os.path.join(whole_path.ROOT, "build/release"))
    ap.add_argument("--bridge", action="append", default=[],
                    help="NAME=PATH of a fenra-bridge to measure (repeatable; default: the build's)")
    ap.add_argument("--load", help="fenra-load (default: the build's)")
    ap.add_argument("--note", default="")
    ap.add_argument("--out", default="", help="also write the section into this file")
    return ap


def bridges_of(args, script):
    """The bridges to measure, as [name, path]; fills in the load generator; needs root."""
    args.load = args.load or os.path.join(args.build, "bench/fenra-load")
    if os.geteuid() != 0:
        sys.exit(f"{script}: needs root: the site listens on port 443 of a loopback address")
    return [b.split("=", 1) for b in args.bridge] or [
        ["fenra", os.path.join(args.build, "src/fenra-bridge")]]


def main():
    ap = latency_args(__doc__, 3)  # --rounds: each never-seen name visited by that many bridges
    ap.add_argument("--origin-addr", default="127.0.0.78")
    ap.add_argument("--relay-addr", default="127.0.0.79")
    args = ap.parse_args()
    bridges = bridges_of(args, "first_visit")

    started = time.gmtime()
    load_before = os.getloadavg()
    # whole_path's pieces: the origin (its key and pages), the local chain.
    wp = argparse.Namespace(size_mib=1, addr=args.origin_addr, load=args.load)
    first = {name: [] for name, _ in bridges}
    repeat = {name: [] for name, _ in bridges}
    straight = []
    with tempfile.TemporaryDirectory(prefix="fenra-first-visit-") as work:
        bench = whole_path.Bench(wp, work)
        relays = Relays()
        try:
            bench.make_origin()
            env_chain = chain_behind(bench, relays, wp, args, args.site_ms / 1000,
                                     args.provider_ms / 1000)
            registry = env_chain["ZARN_CHAIN_ZONE_REGISTRY"]
            rounds = provider_rounds(env_chain["ZARN_CHAIN_RPC_URLS"].split(",")[0], registry)
            direct = (0, None, f"{args.relay_addr}:443", f"{work}/oca.pem")

            def ttfb(host, where):
                return bench.loadgen("get", host, where, ["--path", "/small.html"])["ttfb_ms"]

            names = whole_path.fresh_names("fenra")
            directs = whole_path.fresh_names("origin")  # on the site's certificate only
            for _ in range(args.rounds):
                running = {name: start_bridge(bench, name, path, work, env_chain)
                           for name, path in bridges}
                time.sleep(1)
                # A name of the same zone first, so the providers' connections, the zone list
                # and the zone's lease are what a browser that has been open a while has.
                for _, where in running.values():
                    ttfb(whole_path.SITE, where)
                for n, d in zip(names, directs):
                    straight.append(ttfb(d, direct))
                    for name, (_, where) in running.items():
                        first[name].append(ttfb(n, where))
                    for name, (_, where) in running.items():
                        repeat[name].append(ttfb(n, where))
                for p, _ in running.values():
                    whole_path.stop(p, 10)
                for name, _ in bridges:
                    shutil.rmtree(f"{work}/state-{name}")
        finally:
            bench.stop_all()

    rtt = rounds["single"]
    d = statistics.median(straight)
    rows = []
    for name, path in bridges:
        f, r = statistics.median(first[name]), statistics.median(repeat[name])
        rows.append(f"| {name} (`{os.path.relpath(path, whole_path.ROOT)}`) | {f:.1f} | "
                    f"{f / (rtt + d):.2f} | {r:.1f} | {r / d:.2f} |")
    n = len(straight)
    section = f"""{MARK}
# First visit over links with latency

Written by `bench/first_visit.py` (see its header): the providers {args.provider_ms:g} ms away
(one way), the site {args.site_ms:g} ms, a new connection's first bytes held one round trip
more. Medians over {n} visits per bridge: {len(names)} never-seen names, each visited by
{args.rounds} fresh bridges, the bridges in turns.

- date: {time.strftime('%Y-%m-%d %H:%M UTC', started)}; machine: {whole_path.machine()}
- load average at the start (1/5/15 min): {' '.join(f'{x:.2f}' for x in load_before)}
{('- ' + args.note) if args.note else ''}

| figure | ms |
|---|---|
| provider round trip (one eth_call on a kept connection) | {rtt:.1f} |
| first byte straight from the site (new connection) | {d:.1f} |
| floor of a first visit (provider round trip + direct) | {rtt + d:.1f} |

| bridge | first byte, never-seen name (ms) | ÷ floor (goal <= 1.1) | first byte, repeat visit (ms) | ÷ direct |
|---|---|---|---|---|
{chr(10).join(rows)}

Three calls to one provider in one round (ms, median of 9):

| how | ms |
|---|---|
| one call alone, on a kept connection | {rounds['single']:.1f} |
| three in parallel, on three kept connections | {rounds['parallel']:.1f} |
| one JSON-RPC batch of three, on one kept connection | {rounds['batch']:.1f} |
| three in parallel, one connection kept and two new | {rounds['cold']:.1f} |
"""
    print(section)
    if args.out:
        write_section(args.out, MARK, section)


if __name__ == "__main__":
    main()
