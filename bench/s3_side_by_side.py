#!/usr/bin/env python3
"""The whole road beside s3backer and `aws s3 cp` on one S3 store, in one run.

    bench/s3_side_by_side.py [--build build/release] [--mib 1024] [--rounds 2]
                             [--rand-writes 4096] [--rand-reads 2048] [--work DIR]
                             [--ours BINARY] [--baseline BUILD] [--peer s3rver|rgw]

The store is an s3rver (tests/peers/launch.js, keeping objects in files) or,
with --peer rgw, a single-node Ceph RADOS Gateway holding them in memory
(bench/rgw_bench_peer, the test suite's peer; radosgw checks signatures and
stripes objects in 4 MiB pieces). Every tool is given the store's endpoint
and keys; between rounds each tool's bucket is emptied (s3rver: its files
removed behind the server's back; rgw: purged by the admin tool, the space
freed at once).

Each round runs, for every tool in turn (the order alternates from round to
round): an offload of the same MIB MiB of patterned data until it is stored
(ours: until the device's close returns; s3backer: until its unmount has
flushed every block; aws: until `cp` ends), a restore of it (checked after
the clock stops), for ours COUNT 4 KiB and COUNT / 16 1 MiB reads at random
aligned places of a fresh restore device (--rand-reads), and COUNT 4 KiB
writes at random blocks until they are stored (ours on the look-ahead host
and s3backer with 1 MiB blocks only). Ours drives libruxo through the REST
API and the host with the plug-in (bench/s3_road_bench, default device
options, 1 MiB commands, 16 queued, read-ahead 16) twice: "ours" on our host
library with ring look-ahead, "stock" (bench/s3_road_bench_stock) on the one
with only what tcmu-runner 1.5.4 exports, where the plug-in announces
nothing. s3backer runs over FUSE with 1 MiB ("s3b1m") and with 4 MiB blocks
("s3b4m"), tuned for restores: --readAhead=16, -o max_readahead=1048576, a
block cache covering the device and 16 threads; the AWS CLI runs path-style
with 16 concurrent requests. "curl" shows the store's own pace for a
restore: curl reads the object aws stored in ranged GETs of 8 MiB (the size
ours combines), 8 at a time, into /dev/null. A trip of 64 MiB up and down
warms the server up first, untimed. --baseline adds the s3_road_bench and
s3_road_bench_stock of another build folder (an earlier commit, say) as
"base" and "basestock" (benches that read the keys from S3_ROAD_ACCESS_KEY /
S3_ROAD_SECRET_KEY for --peer rgw). Ours also tells how many GETs it made
and how many were in flight on average (their summed time over the
phase's). CPU seconds are
those of the client processes (ours: the whole process; s3backer: the daemon
plus dd or the writer; aws: the CLI), per GiB moved; steal is the share of
the machine's CPU time stolen by the hypervisor during the phase, from
/proc/stat.

Runs in a network namespace of its own (the library's REST port is fixed).
Needs root (FUSE mounts, the namespace), tests/peers installed
(scripts/install-deps) and, only for this benchmark, Debian's s3backer,
awscli and fuse3, which it installs with apt-get when they are missing.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
BLOCK = 4096
THREADS = 16
TOOLS = ["ours", "stock", "s3b1m", "s3b4m", "aws", "curl"]
# What one of ours' combined GETs reads, and as many in flight as ours kept
# with a read-ahead of 64 MiB.
CURL_GET_BYTES = 8 << 20
CURL_IN_FLIGHT = 8
# Ours on either host library / other, per peer: (phase, other tool, target
# or None).
TARGETS = {"s3rver": (("offload", "s3b1m", 1.3), ("offload", "aws", None),
                      ("restore", "s3b1m", 1.5), ("restore", "s3b4m", 1.0),
                      ("restore", "aws", 2.0), ("restore", "curl", None),
                      ("randwrite", "s3b1m", 10.0)),
           "rgw": (("offload", "s3b1m", None), ("offload", "aws", None),
                   ("restore", "s3b1m", None), ("restore", "s3b4m", None),
                   ("restore", "aws", 2.0), ("restore", "curl", None),
                   ("randwrite", "s3b1m", None))}
PHASES = ("offload", "restore", "randread4k", "randread1m", "randwrite")
BENCH_PACKAGES = {"/usr/bin/s3backer": "s3backer", "/usr/bin/aws": "awscli",
                  "/usr/bin/curl": "curl", "/usr/bin/fusermount3": "fuse3",
                  "/usr/sbin/ip": "iproute2"}
NETNS_MARK = "S3_SIDE_BY_SIDE_NETNS"


def die(text):
    sys.exit("s3_side_by_side: " + text)


def install_bench_packages():
    missing = [pkg for path, pkg in BENCH_PACKAGES.items() if not os.path.exists(path)]
    if not missing:
        return
    print("installing " + " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env)


def cpu_times():
    """The machine's (total, steal) CPU time in ticks."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal guest guest_nice; guest
    # time is counted in user already.
    return sum(fields[:8]), fields[7]


class Phase:
    """Wall time, client CPU and steal of one phase."""

    def __init__(self):
        self.t0 = time.monotonic()
        self.cpu0 = cpu_times()
        self.cpu = 0.0

    def add_cpu(self, rusage):
        self.cpu += rusage.ru_utime + rusage.ru_stime

    def end(self):
        wall = time.monotonic() - self.t0
        total, steal = cpu_times()
        dt = max(total - self.cpu0[0], 1)
        return wall, 100.0 * (steal - self.cpu0[1]) / dt


def process_cpu(pid):
    """CPU seconds a running process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, the 14th and 15th fields (the 12th and 13th after the
    # name and state).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_measured(cmd, phase, **kwargs):
    """Runs cmd to its end, adding its CPU (and its children's) to phase."""
    proc = subprocess.Popen(cmd, **kwargs)
    # A child's whole output is read before it is reaped.
    proc.stdout_text = proc.stdout.read().decode() if proc.stdout else ""
    _, status, rusage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    phase.add_cpu(rusage)
    if proc.returncode != 0:
        die(f"{cmd[0]} exited with {proc.returncode}: {' '.join(cmd)}")
    return proc


def node_program():
    """The node the peers' native modules were installed for (recorded by
    scripts/install-deps), else the one on PATH."""
    recorded = os.path.join(TOP, "tests/peers/node_modules/.node-path")
    if os.path.exists(recorded):
        with open(recorded) as f:
            path = f.read().strip()
        if path:
            return path
    return shutil.which("node") or "/usr/bin/node"


class S3rver:
    name = "s3rver"
    access = secret = "S3RVER"

    def __init__(self, directory, buckets):
        self.dir = directory
        env = dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider")
        # The launcher ends its peer when its standard input closes.
        self.proc = subprocess.Popen(
            [node_program(), os.path.join(TOP, "tests/peers/launch.js"), "s3rver", directory]
            + buckets, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            die("s3rver did not start: " + line)
        self.port = int(line.split()[1])
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def empty(self, bucket):
        """Drops a bucket's objects, between rounds, behind the server's back."""
        path = os.path.join(self.dir, bucket)
        for name in os.listdir(path):
            full = os.path.join(path, name)
            shutil.rmtree(full) if os.path.isdir(full) else os.unlink(full)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Rgw:
    """A RADOS Gateway with its OSD in memory (bench/rgw_bench_peer)."""
    name = "rgw"

    def __init__(self, binary, directory, buckets, store_mib):
        os.makedirs(directory, exist_ok=True)
        # The program ends its daemons when its standard input closes.
        self.proc = subprocess.Popen([binary, directory, str(store_mib)] + buckets,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            die("the RADOS Gateway did not start: " + line)
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        self.endpoint, self.port = fields["endpoint"], int(fields["port"])
        self.access, self.secret = fields["access"], fields["secret"]

    def empty(self, bucket):
        """Drops a bucket's objects, their space freed at once."""
        self.proc.stdin.write(f"empty {bucket}\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            die(f"emptying {bucket} on the RADOS Gateway: {answer}")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


def start_store(args, work, names, buckets):
    if args.peer == "s3rver":
        return S3rver(os.path.join(work, "s3rver"), buckets)
    binary = os.path.join(args.build, "bench/rgw_bench_peer")
    if not os.access(binary, os.X_OK):
        die(f"no rgw_bench_peer at {binary}")
    # Every tool's objects of one round at once (they are emptied at its
    # end), with room for the random writes' and the warm-up's.
    store_mib = (len(names) + 1) * args.mib + 1024
    # memstore holds about twice what is stored.
    with open("/proc/meminfo") as f:
        avail = next(int(l.split()[1]) for l in f if l.startswith("MemAvailable:")) >> 10
    if avail < 2 * store_mib + 2048:
        die(f"the RADOS Gateway may need {2 * store_mib} MiB of memory, {avail} MiB available")
    return Rgw(binary, os.path.join(work, "rgw"), buckets, store_mib)


class Ours:
    def __init__(self, binary, store, work, mib, name, rand_writes=True):
        self.binary, self.store, self.work, self.mib = binary, store, work, mib
        self.name, self.rand_writes = name, rand_writes
        self.env = dict(os.environ, S3_ROAD_ACCESS_KEY=store.access,
                        S3_ROAD_SECRET_KEY=store.secret)

    def _phase(self, name, bucket, extra=()):
        for attempt in (1, 2):
            if name == "offload":
                shutil.rmtree(self.dir, ignore_errors=True)
            phase = Phase()
            out = subprocess.run([self.binary, name, self.dir, self.store.endpoint, bucket,
                                  str(self.mib)] + list(extra),
                                 stdout=subprocess.PIPE, stderr=self.log, text=True, env=self.env)
            wall, steal = phase.end()
            if out.returncode == 0:
                break
            # A failure is told and tried once more, so that one bad phase
            # does not lose the run.
            print(f"{self.name} {name} failed (attempt {attempt}); see {self.log.name}",
                  flush=True)
            time.sleep(5)
        else:
            die(f"s3_road_bench {name} failed; see {self.log.name}")
        # "ours PHASE BYTES SECONDS CPU GETS GET_SECONDS": the program's own
        # clock leaves out its start-up.
        _, _, _, secs, cpu, gets, get_secs = out.stdout.split()
        self.gets = (int(gets), float(get_secs) / max(float(secs), 1e-9))
        return float(secs), float(cpu), steal

    def start_round(self, r):
        self.dir = os.path.join(self.work, f"{self.name}-{r}")
        self.bucket = f"{self.name}{r}"
        self.log = open(os.path.join(self.work, f"{self.name}-{r}.log"), "w")

    def offload(self, pattern):
        return self._phase("offload", self.bucket)

    def restore(self, pattern):
        return self._phase("restore", self.bucket)

    def randread4k(self, count):
        return self._phase("randread", self.bucket, ["4", str(count)])

    def randread1m(self, count):
        return self._phase("randread", self.bucket, ["1024", str(max(count // 16, 1))])

    def randwrite(self, count):
        if not self.rand_writes:
            return None
        return self._phase("randwrite", self.bucket, [str(count)])

    def end_round(self):
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.store.empty(self.bucket)


class S3backer:
    def __init__(self, store, work, mib, block_mib, name, rand_writes=True):
        self.store, self.work, self.mib, self.block_mib = store, work, mib, block_mib
        self.name, self.rand_writes = name, rand_writes
        self.mnt = os.path.join(work, f"{name}-mnt")
        os.makedirs(self.mnt, exist_ok=True)

    def start_round(self, r):
        self.bucket = f"{self.name}{r}"

    def _mount(self, phase):
        # Tuned for restores: FUSE reads of 1 MiB, read ahead 16 blocks.
        cmd = ["/usr/bin/s3backer", f"--blockSize={self.block_mib}M", f"--size={self.mib}M",
               "--readAhead=16", "-o", "max_readahead=1048576",
               f"--blockCacheSize={self.mib // self.block_mib}", f"--blockCacheThreads={THREADS}",
               f"--baseURL={self.store.endpoint}/", f"--accessId={self.store.access}",
               f"--accessKey={self.store.secret}",
               "--force", "--quiet", "-f", self.bucket, self.mnt]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.work, f"{self.name}.log"), "a"))
        self.phase = phase
        file = os.path.join(self.mnt, "file")
        for _ in range(600):
            if os.path.ismount(self.mnt) and os.path.exists(file):
                return file
            if self.proc.poll() is not None:
                die("s3backer ended at its start; see s3backer.log")
            time.sleep(0.05)
        die("s3backer did not mount")

    def _unmount(self):
        """Unmounts and waits until the daemon has flushed and ended."""
        subprocess.run(["umount", self.mnt], check=True)
        _, status, rusage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.phase.add_cpu(rusage)
        if self.proc.returncode != 0:
            die(f"s3backer exited with {self.proc.returncode}")

    def offload(self, pattern):
        phase = Phase()
        file = self._mount(phase)
        run_measured(["dd", f"if={pattern}", f"of={file}", "bs=1M", "conv=notrunc",
                      "status=none"], phase)
        self._unmount()
        wall, steal = phase.end()
        return wall, phase.cpu, steal

    def restore(self, pattern):
        file = self._mount(Phase())
        phase = Phase()
        run_measured(["dd", f"if={file}", "of=/dev/null", "bs=1M", "status=none"], phase)
        wall, steal = phase.end()
        daemon = process_cpu(self.proc.pid)
        # From the daemon's block cache, neither timed nor counted.
        same = subprocess.run(["cmp", "-s", file, pattern]).returncode == 0
        self._unmount()
        if not same:
            die("s3backer read back other data than was written")
        return wall, phase.cpu + daemon, steal

    def randread4k(self, count):
        return None

    randread1m = randread4k

    def randwrite(self, count):
        if not self.rand_writes:
            return None
        phase = Phase()
        file = self._mount(phase)
        run_measured([sys.executable, os.path.abspath(__file__), "--write-random", file,
                      str(self.mib), str(count)], phase)
        self._unmount()
        wall, steal = phase.end()
        return wall, phase.cpu, steal

    def end_round(self):
        self.store.empty(self.bucket)


class Aws:
    def __init__(self, store, work, mib):
        self.store, self.work, self.mib = store, work, mib
        config = os.path.join(work, "aws.config")
        with open(config, "w") as f:
            f.write("[default]\nregion = us-east-1\ns3 =\n"
                    f"    max_concurrent_requests = {THREADS}\n    addressing_style = path\n")
        self.env = dict(os.environ, AWS_CONFIG_FILE=config, AWS_ACCESS_KEY_ID=store.access,
                        AWS_SECRET_ACCESS_KEY=store.secret, AWS_SHARED_CREDENTIALS_FILE="/dev/null",
                        AWS_EC2_METADATA_DISABLED="true")
        self.restored = os.path.join(work, "aws-restored")

    def start_round(self, r):
        self.bucket = f"aws{r}"

    def _cp(self, src, dst):
        phase = Phase()
        run_measured(["/usr/bin/aws", "--endpoint-url", self.store.endpoint, "s3", "cp", src, dst,
                      "--only-show-errors"], phase, env=self.env)
        wall, steal = phase.end()
        return wall, phase.cpu, steal

    def offload(self, pattern):
        return self._cp(pattern, f"s3://{self.bucket}/data")

    def restore(self, pattern):
        got = self._cp(f"s3://{self.bucket}/data", self.restored)
        if subprocess.run(["cmp", "-s", self.restored, pattern]).returncode != 0:
            die("aws read back other data than was written")
        os.unlink(self.restored)
        return got

    def randread4k(self, count):
        return None

    randread1m = randwrite = randread4k

    def end_round(self):
        self.store.empty(self.bucket)


class Curl:
    """The store's own pace for a restore: curl reads the object aws stored
    in the round in ranged GETs of the size ours combines, a fixed number in
    flight, and keeps nothing, so its time is the store's (and the
    network's) alone."""

    def __init__(self, store, work, mib):
        self.store, self.work, self.mib = store, work, mib
        self.config = os.path.join(work, "curl.config")

    def start_round(self, r):
        self.bucket = f"aws{r}"

    def offload(self, pattern):
        return None

    def restore(self, pattern):
        size = self.mib << 20
        # The options of a group after "next" start afresh. S3 wants the
        # payload's hash named, which this curl does not send by itself.
        group = ('silent\nshow-error\nfail\naws-sigv4 = "aws:amz:us-east-1:s3"\n'
                 'header = "x-amz-content-sha256: UNSIGNED-PAYLOAD"\n'
                 f'user = "{self.store.access}:{self.store.secret}"\n'
                 f'url = "{self.store.endpoint}/{self.bucket}/data"\noutput = "/dev/null"\n'
                 'write-out = "%{size_download}\\n"\n')
        ranges = [(start, min(start + CURL_GET_BYTES, size) - 1)
                  for start in range(0, size, CURL_GET_BYTES)]
        with open(self.config, "w") as f:
            f.write("next\n".join(group + f'range = "{a}-{b}"\n' for a, b in ranges))
        phase = Phase()
        out = run_measured(["/usr/bin/curl", "--silent", "--show-error", "--parallel",
                            "--parallel-immediate", "--parallel-max", str(CURL_IN_FLIGHT),
                            "--config", self.config], phase, stdout=subprocess.PIPE)
        wall, steal = phase.end()
        got = sum(int(n) for n in out.stdout_text.split())
        if got != size:
            die(f"curl read {got} bytes of {size}")
        return wall, phase.cpu, steal

    def randread4k(self, count):
        return None

    randread1m = randwrite = randread4k

    def end_round(self):
        pass


def warm_up(store, ours_bin, work):
    """An untimed trip up and down, so that the first phase timed does not
    pay for the server's start (its code compiled on first use)."""
    small = os.path.join(work, "warmup")
    subprocess.run([ours_bin, "pattern", small, "64"], check=True)
    aws = Aws(store, work, 64)
    aws.bucket = "warmup"
    for _ in range(2):
        aws.offload(small)
        aws.restore(small)
    os.unlink(small)
    store.empty("warmup")


def write_random(path, mib, count):
    """COUNT 4 KiB writes at random blocks of the file, from 16 threads."""
    blocks = (mib << 20) // BLOCK
    rng = random.Random(3)
    offsets = [rng.randrange(blocks) * BLOCK for _ in range(count)]
    data = os.urandom(BLOCK)
    fd = os.open(path, os.O_WRONLY)

    def worker(t):
        for off in offsets[t::THREADS]:
            os.pwrite(fd, data, off)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    os.fsync(fd)
    os.close(fd)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--write-random":
        write_random(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build/release"))
    ap.add_argument("--ours", help="the s3_road_bench binary (default: in --build)")
    ap.add_argument("--baseline",
                    help="another build folder whose s3_road_bench(_stock) run beside ours")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--rand-writes", type=int, default=4096)
    ap.add_argument("--rand-reads", type=int, default=2048,
                    help="4 KiB random reads (and a sixteenth as many of 1 MiB)")
    ap.add_argument("--work", help="directory for the run (default: a new one in /tmp)")
    ap.add_argument("--peer", choices=sorted(TARGETS), default="s3rver",
                    help="the S3 store the tools share")
    args = ap.parse_args()
    ours_bin = args.ours or os.path.join(args.build, "bench/s3_road_bench")
    stock_bin = ours_bin + "_stock"
    base_bins = ([os.path.join(args.baseline, "bench/s3_road_bench" + v) for v in ("", "_stock")]
                 if args.baseline else [])
    for binary in [ours_bin, stock_bin] + base_bins:
        if not os.access(binary, os.X_OK):
            die(f"no benchmark program at {binary}")
    if not os.path.isdir(os.path.join(TOP, "tests/peers/node_modules")):
        die("run scripts/install-deps first")
    if os.geteuid() != 0:
        die("needs root for the FUSE mounts")
    install_bench_packages()
    if os.environ.get(NETNS_MARK) != "1":
        # The library's REST port is fixed; in a network namespace of its
        # own the run neither meets nor disturbs other programs using it.
        env = dict(os.environ, **{NETNS_MARK: "1"})
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    work = args.work or tempfile.mkdtemp(prefix="s3-side-by-side-")
    os.makedirs(work, exist_ok=True)
    need = 4 * args.mib // 1024 + 2
    free = shutil.disk_usage(work).free >> 30
    if free < need:
        die(f"need {need} GiB free in {work}, have {free}")
    pattern = os.path.join(work, "pattern")
    subprocess.run([ours_bin, "pattern", pattern, str(args.mib)], check=True)
    names = TOOLS + (["base", "basestock"] if args.baseline else [])
    buckets = [f"{t}{r}" for t in names for r in range(args.rounds)] + ["warmup"]
    store = start_store(args, work, names, buckets)
    print(f"{store.name} on {store.endpoint}, {args.mib} MiB, {args.rand_writes} random writes, "
          f"work in {work}", flush=True)
    warm_up(store, ours_bin, work)
    tools = {"ours": Ours(ours_bin, store, work, args.mib, "ours"),
             "stock": Ours(stock_bin, store, work, args.mib, "stock", rand_writes=False),
             "s3b1m": S3backer(store, work, args.mib, 1, "s3b1m"),
             "s3b4m": S3backer(store, work, args.mib, 4, "s3b4m", rand_writes=False),
             "aws": Aws(store, work, args.mib),
             "curl": Curl(store, work, args.mib)}
    if args.baseline:
        tools["base"] = Ours(base_bins[0], store, work, args.mib, "base")
        tools["basestock"] = Ours(base_bins[1], store, work, args.mib, "basestock",
                                  rand_writes=False)
    results = {}  # (tool, phase) -> [(MiB/s or blocks/s, cpu s per GiB, steal %)]
    gets = {}  # (tool, phase) -> [(GETs, GETs in flight)]
    try:
        for r in range(args.rounds):
            order = names if r % 2 == 0 else names[::-1]
            for t in order:
                tools[t].start_round(r)
            for name, arg, amount in (("offload", pattern, args.mib),
                                      ("restore", pattern, args.mib),
                                      ("randread4k", args.rand_reads, None),
                                      ("randread1m", args.rand_reads, None),
                                      ("randwrite", args.rand_writes, None)):
                if arg == 0:
                    continue
                for t in order:
                    got = getattr(tools[t], name)(arg)
                    if got is None:
                        continue
                    wall, cpu, steal = got
                    if name == "randread1m":
                        count = max(arg // 16, 1)
                        count, mib, unit = count, count, "reads/s"
                    elif name in ("randread4k", "randwrite"):
                        count, mib = arg, arg * BLOCK / (1 << 20)
                        unit = "reads/s" if name == "randread4k" else "blocks/s"
                    else:
                        count, mib, unit = amount, amount, "MiB/s"
                    rate = count / wall
                    per_gib = cpu / (mib / 1024)
                    results.setdefault((t, name), []).append((rate, per_gib, steal))
                    extra = ""
                    if isinstance(tools[t], Ours) and name != "offload" and name != "randwrite":
                        gets.setdefault((t, name), []).append(tools[t].gets)
                        extra = (f" GETs {tools[t].gets[0]:5d} in flight "
                                 f"{tools[t].gets[1]:5.2f} load {os.getloadavg()[0]:5.1f}")
                    print(f"round {r + 1} {name:<10} {t:<9} {wall:8.2f} s {rate:9.1f} "
                          f"{unit:<8} cpu {per_gib:6.2f} s/GiB steal {steal:4.1f}%{extra}",
                          flush=True)
            for t in order:
                tools[t].end_round()
    finally:
        for t in tools.values():
            if isinstance(t, S3backer) and os.path.ismount(t.mnt):
                subprocess.run(["umount", "-l", t.mnt])
        store.stop()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    print(f"\nmedian of {args.rounds} rounds")
    med = {k: [statistics.median(v[i] for v in vals) for i in range(3)]
           for k, vals in results.items()}
    units = {"randread4k": "reads/s", "randread1m": "reads/s", "randwrite": "blocks/s"}
    for (t, name), (rate, per_gib, steal) in sorted(
            med.items(), key=lambda kv: (PHASES.index(kv[0][1]), names.index(kv[0][0]))):
        extra = ""
        if (t, name) in gets:
            g = gets[(t, name)]
            extra = (f" GETs {statistics.median(v[0] for v in g):7.0f} in flight "
                     f"{statistics.median(v[1] for v in g):5.2f}")
        print(f"{name:<10} {t:<9} {rate:9.1f} {units.get(name, 'MiB/s'):<8} "
              f"cpu {per_gib:6.2f} s/GiB steal {steal:4.1f}%{extra}")
    print()
    pairs = [(ours, name, other, target) for ours in ("ours", "stock")
             for name, other, target in TARGETS[args.peer]]
    if args.baseline:
        pairs += [(ours, name, base, None) for ours, base in (("ours", "base"), ("stock", "basestock"))
                  for name in PHASES]
    for ours, name, other, target in pairs:
        if (ours, name) not in med or (other, name) not in med:
            continue
        ratio = med[(ours, name)][0] / med[(other, name)][0]
        want = f"(target >= {target})" if target else ""
        print(f"{name:<10} {ours:<5} / {other:<9} {ratio:6.2f}x {want}")


if __name__ == "__main__":
    main()
