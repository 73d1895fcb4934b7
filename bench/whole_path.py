#!/usr/bin/env python3
"""Benchmarks the whole path: Fenra's bridge against squid, mitmproxy, nginx and the bare origin.

One origin (nginx, TLS, on ADDR:443 because the chain's address records carry no port) serves a
small page and a large file. Every system under test sits between bench/whole_path_load.cpp
(`fenra-load`) and that origin:

  fenra   fenra-bridge serve, CONNECT, TLS with the device's leaf, origin pinned on a local chain
  squid   squid-openssl, ssl_bump with certificates generated from its own CA
  mitm    mitmdump in regular proxy mode with its CA (bodies streamed, not buffered)
  nginx   nginx as a plain TLS reverse proxy (no CONNECT): the same cryptographic work, no tunnel
  origin  the origin itself: the ceiling

Needs root (port 443 on a loopback address), node with devnet/node_modules (scripts/setup),
nginx, and for the full run the Debian packages squid-openssl and mitmproxy (installed with
apt-get when missing and --install is given). Writes the table to stdout and to --out.

  bench/whole_path.py                                    # full run, 1 GiB, writes bench/RESULTS.md
  bench/whole_path.py --size-mib 4 --seconds 1 --idle 20 --only fenra,origin --out /tmp/r.md
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEMS = ["fenra", "squid", "mitm", "nginx", "origin"]
TITLES = {"fenra": "Fenra bridge", "squid": "squid ssl_bump", "mitm": "mitmproxy",
          "nginx": "nginx reverse proxy", "origin": "origin direct"}
SITE = "site.zarn"
# Where bench/soak's section of the results file begins.
SOAK_MARK = "<!-- soak: written by bench/soak -->"


# Never-seen hosts per system; the first-byte figure is the median over them.
NEW_HOSTS = 5


def fresh(system, i):
    return f"fresh{i}-{system}.zarn"


def fresh_names(system):
    return [fresh(system, i) for i in range(NEW_HOSTS)]


def random_loopback():
    """A loopback address other runs are unlikely to use at the same time."""
    return f"127.{random.randrange(100, 250)}.{random.randrange(256)}.{random.randrange(1, 255)}"


def stop(proc, grace):
    """Ends a process: asked first, killed when it has not ended after grace seconds."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(host, port, seconds=30, proc=None):
    end = time.time() + seconds
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended with {proc.returncode}")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {host}:{port}")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def children(pid):
    """The process's direct children (nginx's workers under their master)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def cpu_seconds(pid):
    """User and system CPU time the process and its children have used so far."""
    total = 0.0
    for p in [pid] + children(pid):
        with open(f"/proc/{p}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def rss_kib(pid, field):
    """A memory figure of the process, summed over its children."""
    total = 0
    for p in [pid] + children(pid):
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    total += int(line.split()[1])
    return total


class Bench:
    def __init__(self, args, work):
        self.a = args
        self.work = work
        self.procs = []
        self.load = args.load

    def start(self, cmd, log, **kw):
        p = subprocess.Popen(cmd, stdout=open(os.path.join(self.work, log), "w"),
                             stderr=subprocess.STDOUT, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            stop(p, 10)

    def print_logs(self):
        """The end of every log of the run, for a run that failed."""
        for log in sorted(os.listdir(self.work)):
            if log.endswith(".log"):
                print(f"--- {log}\n" + open(os.path.join(self.work, log)).read()[-3000:],
                      file=sys.stderr)

    # --- the origin and its keys ---------------------------------------------------------
    def make_origin(self):
        w = self.work
        os.chmod(w, 0o755)  # squid's helpers run as the proxy user
        names = [SITE] + [n for s in SYSTEMS for n in fresh_names(s)]
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "2", "-subj", "/CN=bench origin CA", "-keyout", f"{w}/oca.key",
             "-out", f"{w}/oca.pem"])
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", f"/CN={SITE}", "-keyout", f"{w}/origin.key", "-out", f"{w}/origin.csr"])
        with open(f"{w}/san.ext", "w") as f:
            f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n")
        run(["openssl", "x509", "-req", "-in", f"{w}/origin.csr", "-CA", f"{w}/oca.pem",
             "-CAkey", f"{w}/oca.key", "-CAcreateserial", "-days", "2", "-extfile",
             f"{w}/san.ext", "-out", f"{w}/origin.pem"])
        for f in os.listdir(w):
            os.chmod(os.path.join(w, f), 0o644)
        spki = subprocess.run(["openssl", "pkey", "-in", f"{w}/origin.key", "-pubout", "-outform",
                               "DER"], check=True, capture_output=True).stdout
        self.pin = hashlib.sha256(spki).hexdigest()
        os.makedirs(f"{w}/www", exist_ok=True)
        with open(f"{w}/www/small.html", "w") as f:
            f.write("<!doctype html><title>bench</title>" + "<p>small page</p>" * 56 + "\n")
        # Written out (not sparse), so it is in the page cache before the first system reads it.
        block = os.urandom(1 << 20)
        with open(f"{w}/www/big.bin", "wb") as f:
            for _ in range(self.a.size_mib):
                f.write(block)
        self.nginx("origin", f"listen {self.a.addr}:443 ssl;", f"root {w}/www;")
        wait_port(self.a.addr, 443)

    def nginx(self, name, listen, body, workers=1):
        w = self.work
        d = f"{w}/nginx-{name}"
        os.makedirs(d, exist_ok=True)
        # One worker runs without a master; more need one, which forks them.
        procs = "master_process off;" if workers == 1 else f"worker_processes {workers};"
        conf = f"""daemon off; {procs} worker_rlimit_nofile 65536;
pid {d}/nginx.pid; error_log {d}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off; sendfile on; keepalive_requests 100000000; keepalive_timeout 600s;
  types {{ text/html html; application/octet-stream bin; }}
  client_body_temp_path {d}/body; proxy_temp_path {d}/proxy; fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
  upstream origin {{ server {self.a.addr}:443; keepalive 256; }}
  server {{ {listen} ssl_certificate {w}/origin.pem; ssl_certificate_key {w}/origin.key;
    {body} }}
}}
"""
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(conf)
        return self.start(["nginx", "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"],
                          f"nginx-{name}.log")

    # --- the local chain --------------------------------------------------------------------
    def start_chain(self, extra_records=()):
        w = self.work
        with open(os.path.join(ROOT, "devnet/records.json")) as f:
            doc = json.load(f)
        for host in [SITE] + fresh_names("fenra"):
            doc["records"] += [
                {"owner": host, "type": "A", "text": f"300,{self.a.addr}"},
                {"owner": f"_443._tcp.{host}", "type": "TLSA", "text": f"300,3 1 1 {self.pin}"},
            ]
        doc["records"] += list(extra_records)
        with open(f"{w}/records.json", "w") as f:
            json.dump(doc, f)
        for attempt in range(3):  # another program may hold one of the random ports
            port = random.randrange(20000, 40000, 10)
            # A file of its own: a stopped attempt may still write its (dead) addresses.
            env_file = f"{w}/chain{attempt}.env"
            p = self.start(["node", os.path.join(ROOT, "devnet/up.mjs"), "--records",
                            f"{w}/records.json", "--env", env_file, "--port", str(port)],
                           f"devnet{attempt}.log")
            end = time.time() + 180  # deploying takes a while on a busy machine
            while time.time() < end and p.poll() is None and not (
                    os.path.exists(env_file) and os.path.getsize(env_file)):
                time.sleep(0.1)
            if os.path.exists(env_file) and os.path.getsize(env_file):
                break
            p.terminate()
            p.wait()
        else:
            raise RuntimeError("the local chain did not start (devnet*.log)")
        env = {}
        with open(env_file) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                if k:
                    env[k] = v.strip("'\"")
        return env

    # --- the systems under test: each returns (pid, proxy or None, target, client CA) -------
    def up_fenra(self):
        w = self.work
        chain = self.start_chain()
        state = f"{w}/fenra-state"
        os.makedirs(state, mode=0o700)
        with open(f"{state}/zarn_direct", "w") as f:
            f.write("1")  # the consent a user gives on the first start
        # The origin is on a loopback address.
        env = dict(os.environ, ZARN_STATE_DIR=state, ZARN_ALLOW_LOCAL_ADDRESSES="1", **chain)
        env.pop("DISPLAY", None)
        p = self.start([self.a.bridge, "serve"], "fenra.log", env=env)
        log = f"{w}/fenra.log"
        end = time.time() + 60
        proxy = None
        while time.time() < end and proxy is None:
            if p.poll() is not None:
                raise RuntimeError("fenra-bridge ended: " + open(log).read()[-2000:])
            m = re.search(r"HTTP proxy: (\S+)", open(log).read())
            proxy = m.group(1) if m else None
            time.sleep(0.05)
        if proxy is None:
            raise RuntimeError("fenra-bridge printed no proxy address")
        return p.pid, proxy, None, f"{state}/altls-ca/root.crt"

    def up_squid(self):
        w = self.work
        d = f"{w}/squid"
        os.makedirs(d)
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "2", "-subj", "/CN=bench squid CA", "-keyout", f"{d}/ca.pem",
             "-out", f"{d}/ca.crt"])
        with open(f"{d}/ca.crt") as c, open(f"{d}/ca.pem", "a") as k:
            k.write(c.read())
        run(["/usr/lib/squid/security_file_certgen", "-c", "-s", f"{d}/ssl_db", "-M", "64MB"])
        with open(f"{d}/hosts", "w") as f:
            f.write(f"{self.a.addr} {SITE} {' '.join(fresh_names('squid'))}\n")
        port = free_port()
        with open(f"{d}/squid.conf", "w") as f:
            f.write(f"""http_port 127.0.0.1:{port} ssl-bump tls-cert={d}/ca.pem \
generate-host-certificates=on dynamic_cert_mem_cache_size=16MB
sslcrtd_program /usr/lib/squid/security_file_certgen -s {d}/ssl_db -M 64MB
sslcrtd_children 4 startup=1 idle=1
acl step1 at_step SslBump1
ssl_bump peek step1
ssl_bump bump all
tls_outgoing_options cafile={w}/oca.pem
hosts_file {d}/hosts
http_access allow all
cache deny all
access_log none
cache_log {d}/cache.log
pid_filename {d}/squid.pid
coredump_dir {d}
max_filedescriptors 65536
shutdown_lifetime 1 seconds
""")
        subprocess.run(["chown", "-R", "proxy:proxy", d], check=True)
        p = self.start(["squid", "-N", "-f", f"{d}/squid.conf"], "squid.log")
        wait_port("127.0.0.1", port, 60, p)
        return p.pid, f"127.0.0.1:{port}", None, f"{d}/ca.crt"

    def up_mitm(self):
        w = self.work
        d = f"{w}/mitm"
        os.makedirs(d)
        with open(f"{d}/origin_addr.py", "w") as f:
            f.write(f"""# Sends every upstream connection to the bench origin (no DNS for .zarn here).
def server_connect(data):
    data.server.address = ("{self.a.addr}", 443)
""")
        port = free_port()
        p = self.start(["mitmdump", "-q", "--mode", "regular", "--listen-host", "127.0.0.1",
                        "--listen-port", str(port), "--set", f"confdir={d}", "--set",
                        f"ssl_verify_upstream_trusted_ca={w}/oca.pem", "--set",
                        "stream_large_bodies=1m", "-s", f"{d}/origin_addr.py"], "mitm.log")
        wait_port("127.0.0.1", port, 60, p)
        return p.pid, f"127.0.0.1:{port}", None, f"{d}/mitmproxy-ca-cert.pem"

    def up_nginx(self):
        port = free_port()
        p = self.nginx("rproxy", f"listen 127.0.0.1:{port} ssl;", f"""location / {{
    proxy_pass https://origin; proxy_http_version 1.1; proxy_set_header Connection "";
    proxy_set_header Host $host; proxy_ssl_server_name on; proxy_ssl_name {SITE};
    proxy_ssl_verify on; proxy_ssl_trusted_certificate {self.work}/oca.pem;
    proxy_ssl_session_reuse on; proxy_max_temp_file_size 0; }}""", self.a.nginx_workers)
        wait_port("127.0.0.1", port, 30, p)
        return p.pid, None, f"127.0.0.1:{port}", f"{self.work}/oca.pem"

    def up_origin(self):
        pid = int(open(f"{self.work}/nginx-origin/nginx.pid").read())
        return pid, None, f"{self.a.addr}:443", f"{self.work}/oca.pem"

    # --- the measurements -------------------------------------------------------------------
    def loadgen(self, mode, host, where, extra=()):
        pid, proxy, target, ca = where
        cmd = [self.load, mode, "--host", host, "--ca", ca]
        cmd += ["--proxy", proxy] if proxy else ["--target", target]
        out = run(cmd + list(extra), timeout=3600)
        return json.loads(out.strip().splitlines()[-1])

    def idle(self, where, n):
        pid, proxy, target, ca = where
        cmd = [self.load, "idle", "--host", SITE, "--ca", ca, "--conns", str(n), "--path",
               "/small.html"]
        cmd += ["--proxy", proxy] if proxy else ["--target", target]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline()
            if not line.startswith('{"ready"'):
                raise RuntimeError(f"idle tunnels did not open (exit {p.wait()})")
            time.sleep(1)
            return rss_kib(pid, "VmRSS")
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait()

    def measure(self, system):
        where = getattr(self, "up_" + system)()
        pid = where[0]
        r = {}
        self.loadgen("get", SITE, where, ["--path", "/small.html"])  # it works end to end
        firsts = sorted(self.loadgen("get", host, where, ["--path", "/small.html"])["ttfb_ms"]
                        for host in fresh_names(system))
        r["ttfb_new_ms"] = firsts[len(firsts) // 2]
        # Each figure is the median over the runs: one run on a busy machine says little.
        runs = []
        for _ in range(self.a.small_runs):
            cpu0 = cpu_seconds(pid)
            run_ = self.loadgen("small", SITE, where, ["--path", "/small.html",
                                                       "--conns", str(self.a.conns),
                                                       "--seconds", str(self.a.seconds)])
            run_["cpu_us"] = (cpu_seconds(pid) - cpu0) * 1e6 / max(1, run_["requests"])
            runs.append(run_)
        for key in ("rps", "p50_ms", "p99_ms", "cpu_us"):
            values = sorted(run[key] for run in runs)
            r[key] = values[len(values) // 2]
        speeds = []
        for _ in range(self.a.downloads):
            d = self.loadgen("download", SITE, where, ["--path", "/big.bin"])
            if d["bytes"] != self.a.size_mib << 20:
                raise RuntimeError(f"{system}: download returned {d['bytes']} bytes")
            speeds.append(d["mib_per_s"])
        r["mib_s"] = sorted(speeds)[len(speeds) // 2]  # the median, against a busy machine
        r["peak_rss_mib"] = rss_kib(pid, "VmHWM") / 1024
        r["idle_rss_mib"] = self.idle(where, self.a.idle) / 1024
        return r


FIGURES = [  # key, label, higher is better (None: not a goal)
    ("mib_s", "large download (MiB/s)", True),
    ("rps", "small requests, {conns} keep-alive conns (req/s)", True),
    ("p50_ms", "small request p50 (ms)", False),
    ("p99_ms", "small request p99 (ms)", False),
    # Not a figure the goals name: it shows where the time of a small request goes.
    ("cpu_us", "proxy CPU per small request (µs)", None),
    ("ttfb_new_ms", "first byte, never-seen host (ms)", False),
    ("peak_rss_mib", "peak RSS of the proxy (MiB)", False),
    ("idle_rss_mib", "RSS with {idle} idle tunnels (MiB)", False),
]


def table(results, args):
    systems = [s for s in SYSTEMS if s in results]
    others = [s for s in systems if s != "fenra"]
    head = ["figure"] + [TITLES[s] for s in systems]
    if "fenra" in results:
        head += [f"ours / {s}" for s in others]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for key, label, _ in FIGURES:
        row = [label.format(idle=args.idle, conns=args.conns)]
        row += [f"{results[s][key]:.2f}" for s in systems]
        if "fenra" in results:
            for s in others:
                o = results[s][key]
                row.append(f"{results['fenra'][key] / o:.2f}" if o else "-")
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def goals(results, args):
    if "fenra" not in results:
        return []
    f = results["fenra"]
    out = []
    for s in ("squid", "mitm"):
        if s not in results:
            continue
        worse = [label.format(idle=args.idle, conns=args.conns).split(" (")[0]
                 for key, label, hi in FIGURES
                 if hi is not None and
                 (f[key] < results[s][key] if hi else f[key] > results[s][key])]
        out.append(f"ahead of {TITLES[s]} on every figure: " +
                   ("met" if not worse else "MISSED (" + "; ".join(worse) + ")"))
    if "nginx" in results:
        n = results["nginx"]
        t = f["mib_s"] / n["mib_s"]
        p = f["p99_ms"] / n["p99_ms"]
        out.append(f"throughput >= 0.9 of nginx: {'met' if t >= 0.9 else 'MISSED'} ({t:.2f})")
        out.append(f"p99 within 1.2 of nginx: {'met' if p <= 1.2 else 'MISSED'} ({p:.2f})")
    return out


def machine():
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return f"{cpu}, {os.cpu_count()} CPUs, {mem:.1f} GiB RAM, {platform.platform()}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mib", type=int, default=1024, help="size of the large file")
    ap.add_argument("--downloads", type=int, default=3,
                    help="downloads of the large file per system (the median counts)")
    ap.add_argument("--seconds", type=float, default=10, help="length of a small-request run")
    ap.add_argument("--small-runs", type=int, default=3,
                    help="small-request runs per system (each figure is their median)")
    ap.add_argument("--conns", type=int, default=64,
                    help="keep-alive connections of the small-request runs")
    ap.add_argument("--idle", type=int, default=2000, help="idle tunnels held open")
    ap.add_argument("--nginx-workers", type=int, default=1,
                    help="worker processes of the nginx reverse proxy (the bridge runs one network "
                         "thread: one is the fair comparison)")
    ap.add_argument("--only", default=",".join(SYSTEMS), help="systems to run, comma-separated")
    ap.add_argument("--addr", default="127.0.0.77",
                    help="loopback address of the origin, or random")
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--bridge", help="fenra-bridge (default: BUILD/src/fenra-bridge)")
    ap.add_argument("--load", help="fenra-load (default: BUILD/bench/fenra-load)")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench/RESULTS.md"))
    ap.add_argument("--note", default="", help="a line about the run for the results file")
    ap.add_argument("--install", action="store_true",
                    help="apt-get install squid-openssl and mitmproxy when missing")
    args = ap.parse_args()
    args.bridge = args.bridge or os.path.join(args.build, "src/fenra-bridge")
    args.load = args.load or os.path.join(args.build, "bench/fenra-load")
    chosen = [s for s in args.only.split(",") if s]
    # The origin first: later runs leave it holding the proxies' idle upstream connections, which
    # would count in its own memory figures.
    chosen.sort(key=lambda s: s != "origin")
    if any(s not in SYSTEMS for s in chosen):
        sys.exit(f"whole_path: --only takes {','.join(SYSTEMS)}")
    if args.addr == "random":
        args.addr = random_loopback()
    # Exit code 77 tells CTest the smoke run was skipped, not failed.
    if os.geteuid() != 0:
        print("whole_path: needs root: the origin listens on port 443 of a loopback address",
              file=sys.stderr)
        sys.exit(77)
    if "fenra" in chosen and not os.path.isdir(os.path.join(ROOT, "devnet/node_modules")):
        print("whole_path: the local chain needs devnet/node_modules (scripts/setup)",
              file=sys.stderr)
        sys.exit(77)
    needs = {"squid": ("squid", "squid-openssl"), "mitm": ("mitmdump", "mitmproxy")}
    missing = [pkg for s, (prog, pkg) in needs.items() if s in chosen and not shutil.which(prog)]
    if missing and args.install:
        subprocess.run(["apt-get", "install", "-y", *missing], check=True)
    elif missing:
        sys.exit(f"whole_path: install {' '.join(missing)} (or pass --install)")
    for prog in ([args.bridge] if "fenra" in chosen else []) + [args.load]:
        if not os.access(prog, os.X_OK):
            sys.exit(f"whole_path: {prog} is not built")

    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except ValueError:
        pass

    results = {}
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="fenra-bench.") as work:
        b = Bench(args, work)
        try:
            b.make_origin()
            for s in chosen:
                if s == "origin":
                    results[s] = b.measure(s)
                    continue
                before = len(b.procs)
                try:
                    results[s] = b.measure(s)
                finally:
                    for p in reversed(b.procs[before:]):  # this system's processes only
                        stop(p, 15)
                print(f"whole_path: {s}: {json.dumps(results[s])}", file=sys.stderr)
        except Exception:
            b.print_logs()
            raise
        finally:
            b.stop_all()

    tab = table(results, args)
    met = goals(results, args)
    print(tab)
    for g in met:
        print(g)
    # The soak's section (bench/soak) is its own: it stays when the table is written again.
    kept = ""
    if os.path.exists(args.out):
        old = open(args.out).read()
        if SOAK_MARK in old:
            kept = "\n" + old[old.index(SOAK_MARK):]
    with open(args.out, "w") as f:
        f.write(f"""# Whole-path benchmark

Written by `bench/whole_path.py` (see its header for what each system is and how it is set up).

- date: {started.strftime('%Y-%m-%d %H:%M UTC')}
- machine: {machine()}
- load average at the start (1/5/15 min): {' '.join(f'{x:.2f}' for x in load_before)}
- nginx reverse proxy: {args.nginx_workers} worker(s); the bridge: one network thread for
  connections (a large body's writes to the browser go to one more, pieces to two more)
- large file: {args.size_mib} MiB; small requests: {args.conns} keep-alive connections for
  {args.seconds:g} s, {args.small_runs} runs;
  idle tunnels: {args.idle}
{('- ' + args.note) if args.note else ''}

{tab}

Ratios are ours divided by theirs: above 1 is better for the first two rows, below 1 for the rest.

How each figure is taken (client: `fenra-load`, on the same machine as everything else):

- large download: one connection, one GET of the large file, request to last byte; the median
  of {args.downloads} downloads.
- small requests: {args.conns} connections opened and warmed first, then each sends GETs of a 1 KiB page
  back to back; p50/p99 over every request of a run; each figure is the median over the runs.
- proxy CPU per small request: user and system time of the proxy's main process during a run
  (/proc), divided by the requests of the run; for "origin direct" it is the origin's own. It
  says how much of the machine the proxy takes per request, which the client and the origin
  share with it here; it is not one of the goals.
- first byte, never-seen host: a new connection to a host name the system has not seen (a new
  leaf for the intercepting proxies, a chain lookup too for the bridge), from the first TCP
  byte (CONNECT, both handshakes) to the first byte of the answer; the median over {NEW_HOSTS}
  such hosts, one after another.
- memory: VmHWM (peak) and VmRSS of the proxy's main process from /proc; squid's certificate
  helpers are separate processes and not counted. For the reverse proxy and the origin the idle
  "tunnels" are idle keep-alive TLS connections.
- mitmproxy streams bodies over 1 MiB (`stream_large_bodies=1m`) instead of holding them whole;
  the nginx reverse proxy runs {args.nginx_workers} worker(s) ({'without a master process' if args.nginx_workers == 1 else 'under a master; CPU and memory are summed over them'}); the bridge
  serves every connection and every small request on one network thread, so one worker is the
  like-for-like comparison; past a body's first MiB its writes to the browser run on one
  write-ahead thread, and its CPU figures count all of its threads.

""")
        if met:
            f.write("Goals:\n\n" + "".join(f"- {g}\n" for g in met))
        f.write(kept)


if __name__ == "__main__":
    main()
