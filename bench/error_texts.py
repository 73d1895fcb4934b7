#!/usr/bin/env python3
"""What providers' long error messages cost the bridge: memory, log and check page.

Starts three JSON-RPC providers of our own that answer every call with
{"error":{"message":"EEE..."}} of --message-kb kilobytes, and `fenra-bridge serve` reading the
chain through them; then asks the proxy for --names never-seen names (https, --parallel at
a time), and reports the bridge's resident memory (now and peak), the
size of its log, and the size of the check page and how long it took to render. Each --bridge given is measured in turn in the same run, so two builds compare side
by side:

  bench/error_texts.py --bridge /tmp/before/fenra-bridge --bridge build/release/src/fenra-bridge
"""
import argparse
import http.server
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_path  # noqa: E402


def provider(message_bytes):
    body = ('{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"' + "E" * message_bytes +
            '"}}').encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def get(proxy_port, root, url):
    """One request through the proxy with curl, trusting the bridge's root; the body."""
    r = subprocess.run(["curl", "-s", "--max-time", "60", "--cacert", root, "-x",
                        f"http://127.0.0.1:{proxy_port}", url], capture_output=True)
    return r.stdout


def measure(bridge, urls, args, work):
    state = os.path.join(work, "state")
    os.makedirs(state, mode=0o700)
    with open(f"{state}/zarn_direct", "w") as f:
        f.write("1")
    env = dict(os.environ, ZARN_STATE_DIR=state, ZARN_CHAIN_RPC_URLS=",".join(urls),
               ZARN_CHAIN_ZONE_REGISTRY="0x" + "1" * 40)
    env.pop("DISPLAY", None)
    log = os.path.join(work, "bridge.log")
    port = whole_path.free_port()
    p = subprocess.Popen([bridge, "serve", "--listen", f"127.0.0.1:{port}"],
                         stdout=open(log, "w"), stderr=subprocess.STDOUT, env=env)
    try:
        end = time.time() + 60
        proxy = None
        while proxy is None and time.time() < end:
            if p.poll() is not None:
                raise RuntimeError("fenra-bridge ended: " + open(log).read()[-2000:])
            m = re.search(r"HTTP proxy: \S+:(\d+)", open(log).read())
            proxy = int(m.group(1)) if m else None
            time.sleep(0.05)
        if proxy is None:
            raise RuntimeError("fenra-bridge printed no proxy address")
        base = whole_path.rss_kib(p.pid, "VmRSS") / 1024
        root = f"{state}/altls-ca/root.crt"
        names = [f"nx{i}.shop.zarn" for i in range(args.names)]

        def worker(batch):
            for n in batch:
                get(proxy, root, f"https://{n}/")

        start = time.time()
        threads = [threading.Thread(target=worker, args=(names[i::args.parallel],))
                   for i in range(args.parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lookups = time.time() - start
        t0 = time.time()
        check = get(proxy, root, "https://check.fenra/")
        render = (time.time() - t0) * 1000
        return {
            "base": base,
            "rss": whole_path.rss_kib(p.pid, "VmRSS") / 1024,
            "peak": whole_path.rss_kib(p.pid, "VmHWM") / 1024,
            "log": os.path.getsize(log) / 1024,
            "check": len(check) / 1024,
            "render": render,
            "lookups": lookups,
        }
    finally:
        whole_path.stop(p, 10)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bridge", action="append", required=True, help="a fenra-bridge to measure")
    ap.add_argument("--names", type=int, default=250)
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--message-kb", type=int, default=1000)
    args = ap.parse_args()
    servers = [provider(args.message_kb * 1000) for _ in range(3)]
    urls = [f"http://127.0.0.1:{s.server_address[1]}" for s in servers]
    print(f"{args.names} never-seen names, {args.parallel} at a time, three providers answering "
          f"{args.message_kb} kB error messages\n")
    print("| bridge | RSS before (MiB) | RSS after (MiB) | peak RSS (MiB) | log (KiB) "
          "| check page (KiB) | check page render (ms) | lookups (s) |")
    print("|---|---|---|---|---|---|---|---|")
    for bridge in args.bridge:
        with tempfile.TemporaryDirectory(prefix="fenra-bench-") as work:
            r = measure(bridge, urls, args, work)
        print(f"| {bridge} | {r['base']:.1f} | {r['rss']:.1f} | {r['peak']:.1f} | {r['log']:.0f} "
              f"| {r['check']:.0f} | {r['render']:.0f} | {r['lookups']:.1f} |")
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
