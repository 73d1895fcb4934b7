#!/usr/bin/env python3
"""A page of 80 sub-resources in Chromium through the bridge, against the same page loaded directly.

One nginx (TLS, HTTP/1.1, on ADDR:443) serves a page on one zarn name whose sub-resources (10
style sheets, 20 scripts, 50 images; 2-20 KiB each) come from that name and two others, all
pinned on a local chain (three anvil nodes). Each side loads it in Debian's Chromium driven by
playwright-core (bench/page_load.mjs):

  direct   Chromium straight to nginx: the names mapped with --host-resolver-rules, the site's
           key accepted with --ignore-certificate-errors-spki-list
  NAME     Chromium through `fenra-bridge serve` (its PAC file and its leaves' key digests, as
           the launcher starts it); one NAME per --bridge NAME=PATH, side by side in the run

A round starts new bridges (so every name of the page is never-seen by them; a name of the same
zone is visited first, so that the providers' connections and the zone's lease are what a
browser that has been open a while has), then for each side, in an order that turns each round,
a browser with a new profile loads the page once (cold: the chain lookups count) and again
--warm times in the same browser (warm: kept connections and pins). The HTTP cache is off, so
every load fetches all 80 sub-resources. Reported: the load event and DOMContentLoaded (ms
from the navigation's start), median and range over the rounds, and each side's median ÷ the
direct one's, once with no added latency and once with the providers --provider-ms and the site
--site-ms away (one way; the delaying relays of bench/first_visit.py, whose new connections pay
one round trip more for the TCP handshake). With no added latency the same relays are in the
way at 0 ms, so both sides cross the same hops.

Needs root (the site listens on port 443 of a loopback address), node with devnet/node_modules
and tests/browser/node_modules (scripts/setup), nginx, Chromium, and a release build:

  taskset -c 12-14 bench/page_load.py --bridge before=/old/build/release/src/fenra-bridge \\
      --bridge after=build/release/src/fenra-bridge --out bench/RESULTS.md
  bench/page_load.py --rounds 1 --netlog /tmp/netlogs     # also Chromium's and the bridges' logs
"""
import argparse
import base64
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import first_visit  # noqa: E402
import whole_path  # noqa: E402

MARK = "<!-- page load: written by bench/page_load.py -->"
HERE = os.path.dirname(os.path.abspath(__file__))
# The page's name and the two other names its sub-resources come from; the chain and the
# site's certificate carry them (whole_path's never-seen names of the bridge).
PAGE, *OTHERS = whole_path.fresh_names("fenra")[:3]


def png(width, height, seed):
    """A valid PNG of noise (it does not compress), about width*height*3 bytes."""
    import random
    import struct
    import zlib

    rng = random.Random(seed)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    rows = b"".join(b"\0" + rng.randbytes(width * 3) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def write_site(www):
    """The page and its 80 sub-resources; returns how many there are."""
    os.makedirs(f"{www}/r", exist_ok=True)
    head, body, n = [], [], 0
    for i in range(10):
        with open(f"{www}/r/s{i}.css", "w") as f:
            f.write(f".c{i} {{ margin: {i}px; }}\n" + f"/* {'s' * 70} */\n" * 50)
        head.append(f'<link rel="stylesheet" href="/r/s{i}.css">')
        n += 1
    for i in range(20):
        with open(f"{www}/r/j{i}.js", "w") as f:
            f.write(f"window.j{i} = {i};\n" + f"// {'j' * 76}\n" * 100)
        # Half block the parser, as a site's head scripts do; half are deferred.
        head.append(f'<script src="/r/j{i}.js"{" defer" if i % 2 else ""}></script>')
        n += 1
    hosts = [PAGE] * 20 + [OTHERS[0]] * 15 + [OTHERS[1]] * 15
    for i, host in enumerate(hosts):
        side = 24 + (i * 7) % 56  # 2-20 KiB
        with open(f"{www}/r/i{i}.png", "wb") as f:
            f.write(png(side, side, i))
        src = f"/r/i{i}.png" if host == PAGE else f"https://{host}/r/i{i}.png"
        body.append(f'<img src="{src}" width="{side}" height="{side}" alt="">')
        n += 1
    with open(f"{www}/index.html", "w") as f:
        f.write("<!doctype html><html><head><title>page load</title>" + "".join(head) +
                "</head><body><p>eighty pieces</p>" + "".join(body) + "</body></html>\n")
    return n


def start_bridge(bench, name, path, work, env_chain):
    """A new bridge; its proxy (for fenra-load), PAC address and its leaves' key digests."""
    p, where = first_visit.start_bridge(bench, name, path, work, env_chain)
    log = f"{work}/bridge-{name}.log"
    end = time.time() + 30
    while time.time() < end:
        text = open(log).read()
        pac, spki = re.search(r"PAC address: (\S+)", text), re.search(r"SPKI list: (\S+)", text)
        if pac and spki:
            return p, where, pac.group(1), spki.group(1)
        time.sleep(0.05)
    raise RuntimeError(f"{name}: the bridge printed no PAC address or key digests: {text[-2000:]}")


def browse(job):
    out = subprocess.run(["node", os.path.join(HERE, "page_load.mjs"), json.dumps(job)],
                         check=True, capture_output=True, text=True, timeout=600).stdout
    r = json.loads(out.strip().splitlines()[-1])
    for one in [r["cold"]] + r["warm"]:
        if one["failed"] or one["ok"] < job["pieces"] + 1:
            raise RuntimeError(f"a load was not whole ({one}): {job['url']} {job['args']}")
    return r


def spread(values):
    return f"{statistics.median(values):.0f} [{min(values):.0f}–{max(values):.0f}]"


def main():
    ap = first_visit.latency_args(__doc__, 5)  # --rounds: new bridges and browsers per latency
    ap.add_argument("--warm", type=int, default=3, help="warm loads after each cold one")
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    ap.add_argument("--origin-addr", default="127.0.0.80")
    ap.add_argument("--relay-addr", default="127.0.0.81")
    ap.add_argument("--netlog", default="", help="keep Chromium's net logs and the bridges' logs here")
    args = ap.parse_args()
    bridges = first_visit.bridges_of(args, "page_load")
    if args.netlog:
        os.makedirs(args.netlog, exist_ok=True)

    started = time.gmtime()
    load_before = os.getloadavg()
    affinity = sorted(os.sched_getaffinity(0))
    wp = argparse.Namespace(size_mib=1, addr=args.origin_addr, load=args.load)
    sides = ["direct"] + [name for name, _ in bridges]
    latencies = [(0.0, 0.0), (args.provider_ms, args.site_ms)]
    delay = {"provider": 0.0, "site": 0.0}  # seconds, read by the relays as bytes pass
    # results[latency][side]["cold"|"warm"]["load"|"dcl"] -> list of ms
    results = {lat: {s: {k: {"load": [], "dcl": []} for k in ("cold", "warm")} for s in sides}
               for lat in latencies}
    with tempfile.TemporaryDirectory(prefix="fenra-page-load-") as work:
        bench = whole_path.Bench(wp, work)
        relays = first_visit.Relays()
        try:
            bench.make_origin()
            pieces = write_site(f"{work}/www")
            env_chain = first_visit.chain_behind(bench, relays, wp, args, lambda: delay["site"],
                                                 lambda: delay["provider"])
            site_spki = base64.b64encode(bytes.fromhex(bench.pin)).decode()
            direct_args = ["--no-proxy-server", f"--host-resolver-rules=MAP *.zarn {args.relay_addr}",
                           f"--ignore-certificate-errors-spki-list={site_spki}"]
            url = f"https://{PAGE}/index.html"
            for lat in latencies:
                delay["provider"], delay["site"] = lat[0] / 1000, lat[1] / 1000
                for rnd in range(args.rounds):
                    running = {name: start_bridge(bench, name, path, work, env_chain)
                               for name, path in bridges}
                    for _, where, _, _ in running.values():
                        bench.loadgen("get", whole_path.SITE, where, ["--path", "/small.html"])
                    order = sides[rnd % len(sides):] + sides[:rnd % len(sides)]
                    for side in order:
                        if side == "direct":
                            extra = direct_args
                        else:
                            _, _, pac, spki = running[side]
                            extra = [f"--proxy-pac-url={pac}",
                                     f"--ignore-certificate-errors-spki-list={spki}"]
                        tag = f"{side}-{lat[1]:g}ms-{rnd}"
                        if args.netlog:
                            extra = extra + [f"--log-net-log={args.netlog}/{tag}.json"]
                        profile = tempfile.mkdtemp(prefix="profile-", dir=work)
                        r = browse(dict(url=url, warm=args.warm, args=extra, profile=profile,
                                        chromium=args.chromium, pieces=pieces))
                        shutil.rmtree(profile, ignore_errors=True)
                        cell = results[lat][side]
                        for key in ("load", "dcl"):
                            cell["cold"][key].append(r["cold"][key])
                            cell["warm"][key] += [w[key] for w in r["warm"]]
                        warm = " ".join(f"{w['load']:.0f}" for w in r["warm"])
                        print(f"{tag}: cold {r['cold']['load']:.0f} ms, warm {warm} ms", flush=True)
                    for name, (p, _, _, _) in running.items():
                        whole_path.stop(p, 10)
                        if args.netlog:
                            shutil.copy(f"{work}/bridge-{name}.log",
                                        f"{args.netlog}/bridge-{name}-{lat[1]:g}ms-{rnd}.log")
                        shutil.rmtree(f"{work}/state-{name}")
        finally:
            bench.stop_all()

    tables = []
    for lat in latencies:
        d = results[lat]["direct"]
        rows = []
        for side in sides:
            c = results[lat][side]
            label = side if side == "direct" else f"{side} (`{os.path.relpath(dict(bridges)[side], whole_path.ROOT)}`)"
            ratio = {(k, m): statistics.median(c[k][m]) / statistics.median(d[k][m])
                     for k in ("cold", "warm") for m in ("load", "dcl")}
            rows.append(f"| {label} | {spread(c['cold']['load'])} | {ratio['cold', 'load']:.2f} | "
                        f"{spread(c['cold']['dcl'])} | {ratio['cold', 'dcl']:.2f} | "
                        f"{spread(c['warm']['load'])} | {ratio['warm', 'load']:.2f} | "
                        f"{spread(c['warm']['dcl'])} | {ratio['warm', 'dcl']:.2f} |")
        # The machine's load drifts between rounds: each round's ratio to the direct load of
        # the same round (cold: the one load; warm: the medians of that browser's loads).
        paired = []
        for side in sides[1:]:
            c = results[lat][side]
            cold = [a / b for a, b in zip(c["cold"]["load"], d["cold"]["load"])]
            w = args.warm
            warm = [statistics.median(c["warm"]["load"][i:i + w]) /
                    statistics.median(d["warm"]["load"][i:i + w])
                    for i in range(0, len(d["warm"]["load"]), w)]
            paired.append(f"| {side} | {statistics.median(cold):.2f} [{min(cold):.2f}–"
                          f"{max(cold):.2f}] | {statistics.median(warm):.2f} [{min(warm):.2f}–"
                          f"{max(warm):.2f}] |")
        title = ("no added latency" if lat == (0.0, 0.0) else
                 f"providers {lat[0]:g} ms and the site {lat[1]:g} ms away (one way)")
        tables.append(f"""{title}: ms from the navigation's start, median [min–max] over {args.rounds} cold
loads and {args.rounds * args.warm} warm ones per side; ÷ is the median's ratio to direct's
(goal <= 1.00).

| side | cold load | ÷ | cold DOMContentLoaded | ÷ | warm load | ÷ | warm DOMContentLoaded | ÷ |
|---|---|---|---|---|---|---|---|---|
{chr(10).join(rows)}

The load event ÷ direct's in the same round, median [min–max] over the rounds:

| side | cold | warm |
|---|---|---|
{chr(10).join(paired)}
""")
    section = f"""{MARK}
# Page load in Chromium, cold and warm

Written by `bench/page_load.py` (see its header): a page of {pieces} sub-resources from three
zarn names on one nginx (TLS, HTTP/1.1), loaded by {subprocess.run([args.chromium, '--version'], capture_output=True, text=True).stdout.strip()}
through each bridge and directly, side by side in each round, the sides in turns.

- date: {time.strftime('%Y-%m-%d %H:%M UTC', started)}; machine: {whole_path.machine()}
- CPUs of the run (browser, bridges, nginx, chain): {','.join(map(str, affinity))}; load average
  at the start (1/5/15 min): {' '.join(f'{x:.2f}' for x in load_before)}
{('- ' + args.note) if args.note else ''}

{chr(10).join(tables)}"""
    print(section)
    if args.out:
        first_visit.write_section(args.out, MARK, section)


if __name__ == "__main__":
    main()
