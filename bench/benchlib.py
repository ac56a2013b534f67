"""Shared pieces of the benchmarks (bench/run, bench/resume-soak).

A private nginx on 127.0.0.1 rendered from bench/nginx.conf.in, the choice of a
tmpfs and a disk directory, test files with their SHA-256, a private home for
korvel with a fixed "isp" (so that nothing looks up the network's provider),
and a runner that measures one command or a sequence of commands: wall time,
CPU time (user + sys) and peak RSS of the children from wait4().

Only the Python standard library is used; nothing here contacts a host other
than 127.0.0.1.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO = BENCH_DIR.parent
KiB = 1024
MiB = 1024 * 1024
GiB = 1024 * MiB
# korvel writes its resume state at most this often; a kill loses at most the
# bytes of one interval.
CHECKPOINT_INTERVAL_S = 2.0

PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "ftp_proxy", "HTTP_PROXY",
              "HTTPS_PROXY", "ALL_PROXY", "FTP_PROXY")


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- file systems

def fs_type(path: Path) -> str:
    """The type of the file system holding `path`, from /proc/self/mountinfo."""
    real = os.path.realpath(path)
    best, best_type = "", "unknown"
    try:
        with open("/proc/self/mountinfo", encoding="utf-8") as f:
            for line in f:
                left, _, right = line.partition(" - ")
                mount_point = left.split()[4].replace("\\040", " ")
                fstype = right.split()[0]
                inside = real == mount_point or real.startswith(mount_point.rstrip("/") + "/")
                if inside and len(mount_point) >= len(best):
                    best, best_type = mount_point, fstype
    except OSError:
        pass
    return best_type


def is_memory_fs(path: Path) -> bool:
    return fs_type(path) in ("tmpfs", "ramfs")


def pick_tmpfs(explicit: str | None) -> Path:
    candidates = [explicit] if explicit else ["/dev/shm"]
    for c in candidates:
        if c and Path(c).is_dir() and is_memory_fs(Path(c)) and os.access(c, os.W_OK):
            return Path(c)
    raise SystemExit(f"bench: no writable tmpfs found (tried {', '.join(map(str, candidates))}); "
                     "give one with --tmpfs-dir")


def pick_disk(explicit: str | None) -> Path:
    candidates = [explicit] if explicit else ["/var/tmp", str(REPO / "build"), "/tmp"]
    for c in candidates:
        if not c:
            continue
        p = Path(c)
        if p == REPO / "build":
            p.mkdir(parents=True, exist_ok=True)
        if p.is_dir() and not is_memory_fs(p) and os.access(c, os.W_OK):
            return p
    raise SystemExit(f"bench: no writable disk directory found (tried {', '.join(candidates)}); "
                     "give one with --disk-dir")


def free_bytes(path: Path) -> int:
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


# ---------------------------------------------------------------- test files

def make_file(path: Path, size: int) -> str:
    """Writes `size` random bytes and returns their SHA-256 (hex)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    h = hashlib.sha256()
    chunk = 8 * MiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            b = os.urandom(min(chunk, left))
            h.update(b)
            f.write(b)
            left -= len(b)
    return h.hexdigest()


def sha256_file(path: Path) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def drop_dir(path: Path) -> None:
    shutil.rmtree(path, ignore_errors=True)


def fresh_dir(path: Path) -> Path:
    drop_dir(path)
    path.mkdir(parents=True)
    return path


# ---------------------------------------------------------------- nginx

def nginx_binary() -> str:
    for p in ("/usr/sbin/nginx", "/usr/bin/nginx", shutil.which("nginx") or ""):
        if p and os.access(p, os.X_OK):
            return p
    raise SystemExit("bench: nginx is not installed (run scripts/setup)")


def free_port(addr: str = "127.0.0.1") -> int:
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def port_open(port: int, addr: str = "127.0.0.1") -> bool:
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex((addr, port)) == 0


def end_process(proc: subprocess.Popen | None, grace: float = 10) -> None:
    """SIGTERM, then SIGKILL when it is still there after `grace` seconds."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@dataclass
class LogEntry:
    msec: float
    method: str
    uri: str
    status: int
    range: str
    remote_port: int
    connection: int
    body_bytes_sent: int
    request_time: float


# ---------------------------------------------------------------- TLS

@dataclass
class TlsFiles:
    """A CA made for one benchmark, the server certificate it signed for 127.0.0.1,
    and a CA bundle holding the system's CAs and that one."""
    ca: Path
    cert: Path
    key: Path
    bundle: Path


def system_ca_bundle() -> Path:
    """The CA bundle file libcurl reads by default (curl-config knows it)."""
    try:
        r = subprocess.run(["curl-config", "--ca"], capture_output=True, text=True, timeout=10)
        if r.returncode == 0 and r.stdout.strip():
            return Path(r.stdout.strip())
    except OSError:
        pass
    return Path("/etc/ssl/certs/ca-certificates.crt")


def make_tls_files(directory: Path) -> TlsFiles:
    d = directory
    d.mkdir(parents=True, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    (d / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    steps = [
        ["openssl", "req", "-x509", *ec, "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"),
         "-days", "2", "-subj", "/CN=korvel bench CA"],
        ["openssl", "req", *ec, "-keyout", str(d / "server.key"), "-out", str(d / "server.csr"),
         "-subj", "/CN=127.0.0.1"],
        ["openssl", "x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"),
         "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-days", "2", "-out", str(d / "server.pem"),
         "-extfile", str(d / "server.ext")],
    ]
    for argv in steps:
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"bench: {' '.join(argv[:2])} failed:\n{r.stderr}")
    bundle = d / "bundle.pem"
    bundle.write_bytes(system_ca_bundle().read_bytes() + (d / "ca.pem").read_bytes())
    return TlsFiles(d / "ca.pem", d / "server.pem", d / "server.key", bundle)


# The command after these words runs in a private mount namespace in which the
# system's CA bundle file is `bundle`: it trusts the benchmark's CA as it trusts
# any other, and no program outside sees a change.
TRUST_SCRIPT = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'


def trusting(bundle: Path) -> list[str]:
    return ["unshare", "-rm", "sh", "-c", TRUST_SCRIPT, "sh", str(bundle), str(system_ca_bundle())]


def namespaces_work() -> bool:
    try:
        return subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


class Nginx:
    """A private nginx: its configuration, logs and pid under `prefix`, serving `root`,
    and over HTTPS too on a second port when given a certificate."""

    def __init__(self, prefix: Path, root: Path, rate: int, slow_rate: int, workers: int = 4,
                 tls: TlsFiles | None = None, link: "SlowLink | None" = None, addr: str = "127.0.0.1",
                 port: int = 0, http_extra: str = "", server_extra: str = ""):
        self.prefix = prefix
        self.link = link          # serve on the server side of this link instead of loopback
        self.addr = link.server_addr if link else addr
        self.fixed_port = port    # 0: a free one at every start
        self.http_extra = http_extra
        self.server_extra = server_extra
        self.root = root
        self.rate = rate
        self.slow_rate = slow_rate
        self.workers = workers
        self.tls = tls
        self.port = 0
        self.tls_port = 0
        self.proc: subprocess.Popen | None = None

    def _render(self) -> str:
        text = (BENCH_DIR / "nginx.conf.in").read_text(encoding="utf-8")
        # Workers of a root master run as "nobody" unless told otherwise, and
        # could not read private temporary directories.
        user = "user root root;" if os.geteuid() == 0 else ""
        tls = "" if not self.tls else (
            f"listen 127.0.0.1:{self.tls_port} ssl reuseport; ssl_certificate {self.tls.cert}; "
            f"ssl_certificate_key {self.tls.key}; ssl_protocols TLSv1.2 TLSv1.3;")
        fields = {"USER": user, "WORKERS": str(self.workers), "PREFIX": str(self.prefix),
                  "ROOT": str(self.root), "PORT": str(self.port), "RATE": str(self.rate),
                  "SLOW_RATE": str(self.slow_rate), "TLS_LISTEN": tls, "ADDR": self.addr,
                  "HTTP_EXTRA": self.http_extra, "SERVER_EXTRA": self.server_extra}
        for k, v in fields.items():
            text = text.replace(f"@{k}@", v)
        return text

    def start(self) -> None:
        binary = nginx_binary()
        (self.prefix / "tmp").mkdir(parents=True, exist_ok=True)
        inside = self.link.server_side() if self.link else []
        for _ in range(5):
            # The server's side of a link is a namespace of its own: any port is free there.
            self.port = 8080 if self.link else self.fixed_port or free_port(self.addr)
            self.tls_port = free_port() if self.tls else 0
            conf = self.prefix / "nginx.conf"
            conf.write_text(self._render(), encoding="utf-8")
            pid_file = self.prefix / "nginx.pid"
            pid_file.unlink(missing_ok=True)
            out = open(self.prefix / "nginx.out", "ab")
            self.proc = subprocess.Popen(
                inside + [binary, "-p", str(self.prefix) + "/", "-c", str(conf), "-g", "daemon off;"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            out.close()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                # nginx writes its pid once it listens; a link's side is not reachable from here.
                if pid_file.exists() if self.link else port_open(self.port, self.addr):
                    return
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
            self.stop()
        err = (self.prefix / "error.log")
        detail = err.read_text(errors="replace")[-2000:] if err.exists() else ""
        raise SystemExit(f"bench: nginx did not start\n{detail}")

    def stop(self) -> None:
        end_process(self.proc)  # SIGTERM: fast shutdown; the master stops its workers
        self.proc = None

    def reload(self, server_extra: str) -> None:
        """The running server takes `server_extra` in place of its own: new workers
        serve new requests, the old ones end the answers under way (SIGHUP)."""
        self.server_extra = server_extra
        (self.prefix / "nginx.conf").write_text(self._render(), encoding="utf-8")
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGHUP)

    def url(self, location: str, rel: str) -> str:
        return f"http://{self.addr}:{self.port}/{location}/{rel}"

    def tls_url(self, location: str, rel: str) -> str:
        return f"https://127.0.0.1:{self.tls_port}/{location}/{rel}"

    def log_entries(self) -> list[LogEntry]:
        out = []
        path = self.prefix / "access.log"
        if not path.exists():
            return out
        for line in path.read_text(errors="replace").splitlines():
            f = line.split("\t")
            if len(f) < 9:
                continue
            try:
                out.append(LogEntry(float(f[0]), f[1], f[2], int(f[3]), f[4], int(f[5]),
                                    int(f[6]), int(f[7]), float(f[8])))
            except ValueError:
                continue
        return out


class Lighttpd:
    """A private lighttpd on `addr` serving `root`, `extra` lines appended to its
    configuration ("server.max-connections = 1"); its log of requests under
    `prefix` (method, path, status, Range, body bytes)."""

    def __init__(self, prefix: Path, root: Path, addr: str = "127.0.0.1", extra: str = ""):
        self.prefix = prefix
        self.root = root
        self.addr = addr
        self.extra = extra
        self.port = 0
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        binary = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
        if not os.access(binary, os.X_OK):
            raise SystemExit("bench: lighttpd is not installed (run scripts/setup)")
        self.prefix.mkdir(parents=True, exist_ok=True)
        for _ in range(5):
            self.port = free_port(self.addr)
            conf = self.prefix / "lighttpd.conf"
            conf.write_text(
                f'server.document-root = "{self.root}"\nserver.bind = "{self.addr}"\n'
                f'server.port = {self.port}\nserver.errorlog = "{self.prefix}/error.log"\n'
                'server.modules = ("mod_accesslog")\n'
                f'accesslog.filename = "{self.prefix}/access.log"\n'
                'accesslog.format = "%m\\t%U\\t%s\\t%{Range}i\\t%b"\n'
                f"{self.extra}\n", encoding="utf-8")
            self.proc = subprocess.Popen([binary, "-D", "-f", str(conf)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.proc.poll() is None:
                if port_open(self.port, self.addr):
                    return
                time.sleep(0.02)
            self.stop()
        raise SystemExit("bench: lighttpd did not start")

    def stop(self) -> None:
        end_process(self.proc)
        self.proc = None

    def url(self, rel: str) -> str:
        return f"http://{self.addr}:{self.port}/{rel}"

    def requests(self) -> list[list[str]]:
        path = self.prefix / "access.log"
        return [line.split("\t") for line in path.read_text(errors="replace").splitlines()] \
            if path.exists() else []


class SlowLink:
    """A slow link of the user's own: two network namespaces this run makes,
    joined by a veth pair, the server's side at 10.202.0.1 and the clients' at
    10.202.0.2. Each end is shaped by its own list of tc commands, "{dev}" in
    them standing for that end's device ("qdisc add dev {dev} root tbf rate
    2mbit burst 8kb limit 64kb"), run as one `tc -batch`. stop() deletes both
    namespaces, and with them the pair. Needs root and `ip netns`."""

    VETH_SERVER = "krvbench-s"
    VETH_CLIENT = "krvbench-c"

    def __init__(self, server_end: list[str], client_end: list[str]):
        self.shaping = {"server": server_end, "client": client_end}
        self.server = f"korvel-bench-{os.getpid()}-s"
        self.client = f"korvel-bench-{os.getpid()}-c"
        self.server_addr = "10.202.0.1"
        self.made: list[str] = []

    def start(self) -> str:
        """"" when the link is up, else why it cannot be made."""
        if os.geteuid() != 0:
            return "shaping a link needs root"
        if not shutil.which("ip") or not shutil.which("tc"):
            return "no ip or tc (iproute2)"
        steps = [
            ["ip", "netns", "add", self.server],
            ["ip", "netns", "add", self.client],
            ["ip", "link", "add", self.VETH_SERVER, "netns", self.server, "type", "veth",
             "peer", "name", self.VETH_CLIENT, "netns", self.client],
            ["ip", "-n", self.server, "addr", "add", f"{self.server_addr}/24", "dev", self.VETH_SERVER],
            ["ip", "-n", self.client, "addr", "add", "10.202.0.2/24", "dev", self.VETH_CLIENT],
        ]
        for ns, dev in ((self.server, self.VETH_SERVER), (self.client, self.VETH_CLIENT)):
            steps += [["ip", "-n", ns, "link", "set", "lo", "up"],
                      ["ip", "-n", ns, "link", "set", dev, "up"]]
        batches = {ns: "".join(line.replace("{dev}", dev) + "\n" for line in self.shaping[end])
                   for ns, dev, end in ((self.server, self.VETH_SERVER, "server"),
                                        (self.client, self.VETH_CLIENT, "client"))}
        steps += [["tc", "-n", ns, "-batch", "-"] for ns, batch in batches.items() if batch]
        for argv in steps:
            stdin = batches[argv[2]] if argv[0] == "tc" else None
            r = subprocess.run(argv, input=stdin, capture_output=True, text=True)
            if r.returncode != 0:
                return f"{' '.join(argv)}: {r.stderr.strip() or 'failed'}"
            if argv[:3] == ["ip", "netns", "add"]:
                self.made.append(argv[3])
        return ""

    def stop(self) -> None:
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []

    def server_side(self) -> list[str]:
        return ["ip", "netns", "exec", self.server]

    def client_side(self) -> list[str]:
        return ["ip", "netns", "exec", self.client]

    def client_received(self) -> int:
        """Bytes of frames the clients' end has received so far."""
        r = subprocess.run(self.client_side() + ["cat", f"/sys/class/net/{self.VETH_CLIENT}/statistics/rx_bytes"],
                           capture_output=True, text=True)
        return int(r.stdout.strip() or 0)


class Relay:
    """bench/relay.py in front of a local port: every chunk delayed by half of
    `rtt_ms` in each direction, every new connection by one more round trip.
    It listens on `addr`, run through `inside` (the server's side of a link)."""

    def __init__(self, upstream: int, rtt_ms: float, addr: str = "127.0.0.1",
                 inside: list[str] | None = None, congestion: str | None = None):
        self.upstream = upstream
        self.rtt_ms = rtt_ms
        self.addr = addr
        self.inside = inside or []
        self.congestion = congestion  # towards the clients; the system's default when None
        self.port = 0
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        self.proc = subprocess.Popen(
            self.inside + [sys.executable, str(BENCH_DIR / "relay.py"), str(self.upstream),
                           "--rtt-ms", str(self.rtt_ms), "--listen", self.addr] +
            (["--congestion", self.congestion] if self.congestion else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip() if self.proc.stdout else ""
        if not line.isdigit():
            self.stop()
            raise SystemExit("bench: the latency relay did not start")
        self.port = int(line)

    def stop(self) -> None:
        end_process(self.proc)
        self.proc = None

    def url(self, location: str, rel: str) -> str:
        return f"http://{self.addr}:{self.port}/{location}/{rel}"


@dataclass
class ServerCounts:
    """What the server saw of one tool's runs, from nginx's access log."""
    connections: list[int] = field(default_factory=list)
    requests: list[int] = field(default_factory=list)
    body_bytes: list[int] = field(default_factory=list)


class ServerLog:
    """Slices nginx's access log run by run and files each slice under a tool."""

    def __init__(self, nginx: "Nginx"):
        self.nginx = nginx
        self.seen = len(nginx.log_entries())
        self.counts: dict[str, ServerCounts] = {}

    def take(self, tool: str) -> None:
        time.sleep(0.3)  # nginx logs a request when it ends, also one the client dropped
        entries = self.nginx.log_entries()
        new, self.seen = entries[self.seen:], len(entries)
        c = self.counts.setdefault(tool, ServerCounts())
        c.connections.append(len({e.connection for e in new}))
        c.requests.append(len(new))
        c.body_bytes.append(sum(e.body_bytes_sent for e in new))


# ---------------------------------------------------------------- environment

def make_korvel_home(korvel_home: Path) -> None:
    """A korvel home whose config.json names a fixed ISP (what it learns stays there)."""
    korvel_home.mkdir(parents=True, exist_ok=True)
    config = {"schema_version": 2, "isp": "bench"}
    (korvel_home / "config.json").write_text(json.dumps(config, indent=2) + "\n", encoding="utf-8")


def private_env(home: Path, korvel_home: Path) -> dict[str, str]:
    """The environment of every tool: no proxies, a private HOME (no user rc
    files), and a korvel home whose config.json names a fixed ISP."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    home.mkdir(parents=True, exist_ok=True)
    make_korvel_home(korvel_home)
    env.update({
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "KORVEL_HOME": str(korvel_home),
        "NO_PROXY": "127.0.0.1,localhost",
        "no_proxy": "127.0.0.1,localhost",
        "LC_ALL": "C",
        "WGETRC": "/dev/null",
    })
    return env


def find_korvel(explicit: str | None) -> Path | None:
    p = Path(explicit) if explicit else REPO / "build" / "release" / "korvel"
    return p if p.is_file() and os.access(p, os.X_OK) else None


# ---------------------------------------------------------------- measuring

@dataclass
class Measured:
    wall: float
    cpu: float
    rss_kib: int
    rc: int
    timed_out: bool = False
    ok: bool = True
    note: str = ""


class Launcher:
    """The measuring launcher (bench/launcher.c), compiled into `build_dir`:
    one long-lived small process that forks every measured command."""

    def __init__(self, build_dir: Path):
        src = BENCH_DIR / "launcher.c"
        exe = build_dir / "launcher"
        cc = shutil.which("cc") or shutil.which("gcc")
        if not cc:
            raise SystemExit("bench: no C compiler (run scripts/setup)")
        r = subprocess.run([cc, "-O2", "-o", str(exe), str(src)], capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"bench: cannot build {src}:\n{r.stderr}")
        self.proc = subprocess.Popen([str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pid = 0      # the command now running, 0 when none

    def start(self, argv: list[str], env: dict[str, str], log_path: Path) -> int:
        exe = argv[0] if "/" in argv[0] else shutil.which(argv[0], path=env.get("PATH"))
        if not exe:
            raise SystemExit(f"bench: {argv[0]} is not installed (run scripts/setup)")
        items = [str(log_path), str(len(argv)), exe, *argv[1:], str(len(env)),
                 *(f"{k}={v}" for k, v in env.items())]
        self.proc.stdin.write(b"".join(i.encode() + b"\0" for i in items))
        self.proc.stdin.flush()
        word, pid = self.proc.stdout.readline().split()
        assert word == b"pid"
        self.pid = int(pid)
        return self.pid

    def wait(self) -> tuple[int, float, float, int]:
        """Exit code, wall seconds, CPU seconds and peak RSS (KiB) of the command."""
        line = self.proc.stdout.readline().split()
        self.pid = 0
        if not line or line[0] != b"done":
            raise SystemExit("bench: the launcher stopped")
        status, wall_ns, user_us, sys_us, rss = (int(x) for x in line[1:])
        return os.waitstatus_to_exitcode(status), wall_ns / 1e9, (user_us + sys_us) / 1e6, rss

    def kill(self) -> None:
        """SIGKILLs the running command and its process group."""
        if self.pid:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self) -> None:
        self.kill()
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


_launcher: Launcher | None = None


def start_launcher(build_dir: Path) -> Launcher:
    global _launcher
    _launcher = Launcher(build_dir)
    return _launcher


def stop_launcher() -> None:
    global _launcher
    if _launcher:
        _launcher.close()
        _launcher = None


def run_steps(steps: list[list[str]], env: dict[str, str], log_path: Path,
              timeout: float) -> Measured:
    """Runs the commands one after another, stopping at the first failure.
    Wall and CPU time (user + sys) are summed over the commands, the peak RSS
    is the largest of them."""
    assert _launcher, "start_launcher first"
    wall = cpu = 0.0
    rss = rc = 0
    timed_out = False
    for argv in steps:
        with open(log_path, "ab") as f:
            f.write(("$ " + " ".join(argv) + "\n").encode())
        _launcher.start(argv, env, log_path)
        fired = threading.Event()

        def expire(fired=fired):
            fired.set()
            _launcher.kill()

        timer = threading.Timer(max(0.1, timeout - wall), expire)
        timer.start()
        rc, w, c, r = _launcher.wait()
        timer.cancel()
        wall += w
        cpu += c
        rss = max(rss, r)
        timed_out = fired.is_set()
        if rc != 0 or timed_out:
            break
    return Measured(wall, cpu, rss, rc, timed_out, ok=(rc == 0 and not timed_out),
                    note="timed out" if timed_out else (f"exit {rc}" if rc else ""))


def tail(path: Path, n: int = 15) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-n:])
    except OSError:
        return ""


def median(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


@dataclass
class ToolStats:
    name: str
    runs: list[Measured] = field(default_factory=list)

    @property
    def good(self) -> list[Measured]:
        return [r for r in self.runs if r.ok]

    @property
    def failures(self) -> int:
        return len(self.runs) - len(self.good)

    def wall(self) -> float:
        return median([r.wall for r in self.good])

    def cpu(self) -> float:
        return median([r.cpu for r in self.good])

    def rss_mib(self) -> float:
        good = self.good
        return max(r.rss_kib for r in good) / 1024 if good else float("nan")
