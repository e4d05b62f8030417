#!/usr/bin/env python3
"""The DDS bridge side by side with Cyclone DDS alone, between network namespaces.

Makes nine hosts (h0..h8: network namespaces, one veth each to a bridge in a
namespace of its own, multicast routed), then runs every scenario with
bench_dds for the bridge (libHwQorDds's Publisher and Subscriber) and for the
engine alone (the same IDL, topics and QoS through plain Cyclone calls), one
after the other in the same run, the writer pinned to one CPU and each reader
to one of its own (taskset). Each ratio is bridge/engine within one run; the
table keeps the worst of the runs. The attribute log's eight-reader join
(qor_test_server and its mirrors over TCP) is measured in the same runs, and so is qorctl
itself: serve --dds to watch --dds --once, each process from its start to its exit, against
the engine's reader processes timed the same way.
Writes the table into docs/performance.md between its markers and prints it.

  sudo bench/run-dds.py [build dir]          (default build/release)

Environment: RUNS (default 3), WRITER_CPU (default 2), READER_CPUS (default
3-10), NO_DOC=1 leaves docs/performance.md alone. Needs root, ip, nft, taskset.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release")
RUNS = int(os.environ.get("RUNS", "3"))
WCPU = os.environ.get("WRITER_CPU", "2")
RCPUS = [str(c) for c in range(*[int(x) + i for i, x in enumerate(os.environ.get("READER_CPUS", "3-10").split("-"))])]
PID = os.getpid()
PREFIX = f"qddsb-{PID}"
DOMAIN = 1 + PID % 200
CHIPS = 1000


def sh(*args, check=True, input=None):
    r = subprocess.run(args, input=input, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stdout}{r.stderr}")
    return r.stdout


def host(k):
    return f"{PREFIX}-h{k}"


def itf(k):
    return f"qb{PID % 100000}h{k}"


def make_hosts(n):
    br = f"{PREFIX}-br"
    sh("ip", "netns", "add", br)
    sh("ip", "-n", br, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
    sh("ip", "-n", br, "link", "set", "br0", "up")
    for k in range(n):
        h, peer = host(k), f"qb{PID % 100000}b{k}"
        sh("ip", "netns", "add", h)
        sh("ip", "link", "add", itf(k), "netns", h, "type", "veth", "peer", "name", peer, "netns", br)
        sh("ip", "-n", br, "link", "set", peer, "master", "br0")
        sh("ip", "-n", br, "link", "set", peer, "up")
        sh("ip", "-n", h, "addr", "add", f"10.78.0.{k + 1}/24", "dev", itf(k))
        sh("ip", "-n", h, "link", "set", "lo", "up")
        sh("ip", "-n", h, "link", "set", itf(k), "up", "multicast", "on")
        sh("ip", "-n", h, "route", "add", "224.0.0.0/4", "dev", itf(k))


def remove_hosts():
    for line in sh("ip", "netns", "list").splitlines():
        name = line.split()[0]
        if name.startswith(PREFIX):
            sh("ip", "netns", "del", name, check=False)


def cut(k, on):
    if on:
        sh("ip", "netns", "exec", host(k), "nft", "-f", "-",
           input="table inet qorbench {\n chain in { type filter hook input priority 0; policy drop; }\n"
                 " chain out { type filter hook output priority 0; policy drop; }\n}\n")
    else:
        sh("ip", "netns", "exec", host(k), "nft", "delete", "table", "inet", "qorbench")


class Proc:
    """A program in a host, pinned, with its lines."""

    def __init__(self, k, cpu, argv):
        self.p = subprocess.Popen(["ip", "netns", "exec", host(k), "taskset", "-c", cpu] + argv,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def line(self, prefix):
        for line in self.p.stdout:
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        raise RuntimeError(f"no line '{prefix}' (exit {self.p.poll()})")

    def send(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


BENCH = os.path.join(BUILD, "bin/bench_dds")


def writer(system, *extra, statuses=CHIPS):
    w = Proc(0, WCPU, [BENCH, "writer", "--system", system, "--domain", str(DOMAIN), "--interface", itf(0),
                       "--chips", str(CHIPS), "--statuses", str(statuses)] + list(extra))
    w.line("ready")
    return w


def reader(system, k, measure, seconds=4, statuses=CHIPS):
    return Proc(k, RCPUS[(k - 1) % len(RCPUS)],
                [BENCH, "reader", "--system", system, "--domain", str(DOMAIN), "--interface", itf(k), "--chips",
                 str(CHIPS), "--statuses", str(statuses), "--measure", measure, "--seconds", str(seconds)])


def joined(readers):
    times = [float(r.line("joined ")) for r in readers]
    for r in readers:
        r.close()
    return times


JOINS = 5  # joins of each kind in a run: a join takes tens of ms, a shared machine's hiccup as much


def joins_of(system, readers, statuses=CHIPS):
    """Readers 1..readers joining at once, JOINS times: the median of the medians and of the slowest."""
    rounds = [joined([reader(system, k, "join", statuses=statuses) for k in range(1, readers + 1)])
              for _ in range(JOINS)]
    return statistics.median(statistics.median(j) for j in rounds), statistics.median(max(j) for j in rounds)


def scenario(system):
    """One system's figures."""
    f = {}
    w = writer(system)
    f["join1_ms"] = joins_of(system, 1)[0]
    f["join7_median_ms"], f["join7_slowest_ms"] = joins_of(system, 7)
    w.close()

    w = writer(system, "--rate", "1000", "--seconds", "6")
    r = reader(system, 1, "latency", 4)
    r.line("ready")
    w.send("go")
    p50, p99, n = r.line("latency ").split()
    f["latency_p50_us"], f["latency_p99_us"] = float(p50), float(p99)
    r.close()
    w.line("wrote ")
    w.close()

    for readers in (1, 8):
        w = writer(system, "--flood", "100", "--seconds", "6")
        rs = [reader(system, k, "count", 4) for k in range(1, readers + 1)]
        for x in rs:
            x.line("ready")
        w.send("go")
        rates = [float(x.line("count ").split()[1]) for x in rs]
        f[f"states_per_s_{readers}"] = min(rates)
        for x in rs:
            x.close()
        w.line("wrote ")
        w.close()

    w = writer(system, "--rate", "1000", "--seconds", "5")
    rs = [reader(system, k, "count", 3) for k in range(1, 9)]
    for x in rs:
        x.line("ready")
    w.send("go")
    for x in rs:
        x.line("count ")
        x.close()
    count, tx = w.line("wrote ").split()
    f["bytes_per_update_8"] = int(tx) / int(count)
    w.close()

    w = writer(system, "--rate", "1000", "--seconds", "22")
    r = reader(system, 1, "gaps", 19)
    r.line("ready")
    w.send("go")
    time.sleep(3)
    cut(1, True)
    time.sleep(10)
    # From before the command that heals: a fresh sample may come before it
    # returns (the command's own time counts for both systems alike).
    healed = time.monotonic()
    cut(1, False)
    gap = r.line("gap ").split()
    f["heal_to_fresh_ms"] = (float(gap[1]) - healed) * 1000
    r.close()
    w.line("wrote ")
    w.close()

    w = writer(system)
    r = reader(system, 1, "exit")
    r.line("ready")
    w.close()
    f["deleted_when_writer_exits"] = int(r.line("deleted "))
    r.close()

    w = writer(system, statuses=0)
    f["join8_median_ms"], f["join8_slowest_ms"] = joins_of(system, 8, statuses=0)
    w.close()
    return f


def wall_join(argvs):
    """Wall time of programs started at once, each from its start to its exit (ms)."""
    t0 = time.monotonic()
    ps = [(k, subprocess.Popen(["ip", "netns", "exec", host(k), "taskset", "-c", RCPUS[(k - 1) % len(RCPUS)]] + a,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)) for k, a in argvs]
    ms = [None] * len(ps)

    # A blocking wait per program: Popen.wait with a time-out polls in sleeps of up to 50 ms,
    # which the figures would count.
    def wait(i, p):
        p.wait()
        ms[i] = (time.monotonic() - t0) * 1000

    ts = [threading.Thread(target=wait, args=(i, p)) for i, (k, p) in enumerate(ps)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    for (k, p), t in zip(ps, ts):
        if t.is_alive():
            p.kill()
            t.join()
        if p.returncode != 0:
            raise RuntimeError(f"{argvs[0][1]} in h{k} failed")
    return ms


def tool_joins(model_file):
    """qorctl serve --dds to qorctl watch --dds --once (the whole model printed), one reader and
    seven at once, against the engine's reader processes the same way (start to exit)."""
    q = os.path.join(BUILD, "bin/qorctl")
    dds = lambda k: ["--dds", "--dds-domain", str(DOMAIN), "--dds-interface", itf(k), "--dds-insecure"]
    sock = tempfile.mkdtemp(prefix="qor-run-dds-")
    f = {}
    serve = Proc(0, WCPU, [q, "serve", "--socket", sock + "/s", "--model", model_file, "--dds-model", "bench"] + dds(0))
    serve.line("publishing ")
    watch = lambda k: [q, "watch", "--once", "--dds-model", "bench"] + dds(k)
    f["tool_join1_ms"] = statistics.median(wall_join([(1, watch(1))])[0] for _ in range(3))
    j7 = wall_join([(k, watch(k)) for k in range(1, 8)])
    f["tool_join7_slowest_ms"] = max(j7)
    serve.p.terminate()
    serve.close()
    os.rmdir(sock) if not os.listdir(sock) else None
    w = writer("engine")
    eng = lambda k: [BENCH, "reader", "--system", "engine", "--domain", str(DOMAIN), "--interface", itf(k),
                     "--chips", str(CHIPS), "--measure", "join"]
    e1 = statistics.median(wall_join([(1, eng(1))])[0] for _ in range(3))
    e7 = max(wall_join([(k, eng(k)) for k in range(1, 8)]))
    w.close()
    return f, {"tool_join1_ms": e1, "tool_join7_slowest_ms": e7}


def model_file():
    """The bench's model as a qorctl model file."""
    fd, path = tempfile.mkstemp(prefix="qor-run-dds-", suffix=".model")
    with os.fdopen(fd, "w") as f:
        f.write("new CellConfig cell0\nnew CellStatus cell0status\nnew AllConfigDir configs\n"
                "new AllStatusDir statuses\n")
        for i in range(CHIPS):
            c = f"chip{i}"
            f.write(f"set /cell0 qorConfig ['{c}', &null]\nset /cell0status qorStatus ['{c}']\n"
                    f"set /configs qorConfig &'/cell0/qorConfig/{c}'\n"
                    f"set /statuses qorStatus &'/cell0status/qorStatus/{c}'\n")
    return path


def log_join8():
    """Eight mirrors of the attribute log joining a 1000-chip source at once."""
    src = Proc(0, WCPU, [os.path.join(BUILD, "bin/qor_test_server"), "--tcp", "10.78.0.1:0", "--any-address",
                         "--generation", "1", "--configs", str(CHIPS), "--seed", "1"])
    where = src.line("listening ")
    start = time.monotonic()
    ms = []
    lock = threading.Lock()

    def one(k):
        m = Proc(k, RCPUS[(k - 1) % len(RCPUS)], [os.path.join(BUILD, "bin/qor_test_server"), "--mirror", where])
        m.line("synced")
        with lock:
            ms.append((time.monotonic() - start) * 1000)
        m.close()

    ts = [threading.Thread(target=one, args=(k,)) for k in range(1, 9)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    src.close()
    return statistics.median(ms), max(ms)


GOALS = [  # key, what, goal, better
    ("join1_ms", "late join of 1000 chips, 1 reader", 1.5, "lower"),
    ("join7_median_ms", "late join of 1000 chips, 7 at once (median)", 1.5, "lower"),
    ("join7_slowest_ms", "late join of 1000 chips, 7 at once (slowest)", 1.5, "lower"),
    ("latency_p50_us", "one-way latency at 1000 changes/s, p50", 1.5, "lower"),
    ("latency_p99_us", "one-way latency at 1000 changes/s, p99", 2.0, "lower"),
    ("states_per_s_1", "chip states delivered per second, 1 reader", 0.8, "higher"),
    ("states_per_s_8", "chip states delivered per second, each of 8", 0.8, "higher"),
    ("bytes_per_update_8", "bytes on the writer's link per update, 8 readers", 1.1, "lower"),
    ("heal_to_fresh_ms", "heal to first fresh update after a 10 s cut", 1.2, "lower"),
    ("tool_join1_ms", "serve --dds to watch --dds --once (1000 chips printed), 1 reader, start to exit", 1.5,
     "lower"),
    ("tool_join7_slowest_ms", "the same, 7 at once, the slowest", 1.5, "lower"),
]


def main():
    if os.geteuid() != 0:
        sys.exit("run-dds: needs root (network namespaces)")
    runs = []
    try:
        make_hosts(9)
        mf = model_file()
        for run in range(RUNS):
            got = {"bridge": scenario("bridge"), "engine": scenario("engine")}
            tb, te = tool_joins(mf)
            got["bridge"].update(tb)
            got["engine"].update(te)
            logs = [log_join8() for _ in range(JOINS)]
            got["log_join8"] = [statistics.median(x[i] for x in logs) for i in (0, 1)]
            print(json.dumps(got), flush=True)
            runs.append(got)
    finally:
        remove_hosts()
    rows = []
    for key, what, goal, better in GOALS:
        ratios = [r["bridge"][key] / r["engine"][key] if r["engine"][key] else float("inf") for r in runs]
        worst = max(ratios) if better == "lower" else min(ratios)
        met = worst <= goal if better == "lower" else worst >= goal
        b = statistics.median(r["bridge"][key] for r in runs)
        e = statistics.median(r["engine"][key] for r in runs)
        rows.append(f"| {what} | {b:.1f} | {e:.1f} | {worst:.2f} | {'≤' if better == 'lower' else '≥'} {goal} | "
                    f"{'met' if met else 'missed'} |")
    deletions = max(r["bridge"]["deleted_when_writer_exits"] for r in runs)
    rows.append(f"| deletions at the mirror when the writer exits | {deletions} | "
                f"{max(r['engine']['deleted_when_writer_exits'] for r in runs)} | | 0 | "
                f"{'met' if deletions == 0 else 'missed'} |")
    for i, what in enumerate(("median", "slowest")):
        ratios = [r["bridge"][f"join8_{what}_ms"] / r["log_join8"][i] for r in runs]
        rows.append(f"| 8 readers joining at once, {what}: bridge / attribute log | "
                    f"{statistics.median(r['bridge'][f'join8_{what}_ms'] for r in runs):.1f} | "
                    f"{statistics.median(r['log_join8'][i] for r in runs):.1f} (log) | {max(ratios):.2f} | ≤ 3 | "
                    f"{'met' if max(ratios) <= 3 else 'missed'} |")
    table = ("| figure | bridge | engine | worst ratio of " + str(RUNS) + " | goal | |\n"
             "| --- | --- | --- | --- | --- | --- |\n" + "\n".join(rows) + "\n")
    print(table)
    if os.environ.get("NO_DOC") != "1":
        page = os.path.join(ROOT, "docs/performance.md")
        text = open(page).read()
        begin, end = "<!-- run-dds.py begin -->\n", "<!-- run-dds.py end -->"
        if begin in text and end in text:
            text = text[:text.index(begin) + len(begin)] + table + text[text.index(end):]
            open(page, "w").write(text)


if __name__ == "__main__":
    main()
