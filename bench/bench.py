#!/usr/bin/env python3
"""Measures the library's packing, upload and download side by side with the
tools users know, and writes the table of medians to RESULTS.md.

Each case runs every side several times in one run, alternating the order of
the sides from one round to the next. A side is one child process; its wall
time is taken around it, its CPU time (user + system) and peak resident
memory come from wait4(). The data is made deterministically (fixed seeds)
in the work folder given on the command line.
"""

import argparse
import datetime
import itertools
import math
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request

MiB = 1024 * 1024
GiB = 1024 * MiB

TREE_FILES = 10_000
TREE_FOLDERS = 300
TREE_BYTES = 160_000_000
LARGE_FILE_BYTES = 2 * GiB
TRANSFER_BYTES = 1 * GiB
MEMORY_GOAL_MIB = 64
MEASURE = "zel-bench-measure"


# ---------------------------------------------------------------- data

def text_corpus(size, seed):
    """Text with the statistics of source code: a vocabulary of identifiers,
    keywords and punctuation drawn with Zipf weights, in indented lines."""
    rnd = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    keywords = ["int", "return", "const", "auto", "void", "if", "else", "for", "while",
                "class", "struct", "public:", "private:", "static", "bool", "true", "false",
                "nullptr", "QString", "QByteArray", "std::vector", "#include", "namespace",
                "{", "}", "(", ")", ";", "=", "==", "+", "-", "*", "->", "::", "//", ",", "<<"]
    words = keywords + ["".join(rnd.choice(letters) for _ in range(rnd.randint(2, 12)))
                        + rnd.choice(["", "", "_", "Count", "Name", "()", "_t", "s"])
                        for _ in range(2000)]
    cumulative = list(itertools.accumulate(1.0 / (rank + 1) for rank in range(len(words))))
    out = []
    length = 0
    while length < size:
        count = rnd.randint(1, 12)
        line = " " * (4 * rnd.randint(0, 3)) + " ".join(rnd.choices(words, cum_weights=cumulative, k=count))
        if rnd.random() < 0.1:
            line += "  // " + " ".join(rnd.choices(words[len(keywords):], k=rnd.randint(2, 8)))
        out.append(line)
        length += len(line) + 1
    return ("\n".join(out) + "\n").encode()[:size]


def make_tree(root, corpus, seed):
    """TREE_FILES files of TREE_BYTES in total, in TREE_FOLDERS folders; sizes
    log-normal (median about 8 KB, a few up to 1 MiB). Returns the relative
    paths, in the order they were made."""
    rnd = random.Random(seed)
    raw = [min(max(rnd.lognormvariate(math.log(8000), 1.0), 100), MiB)
           for _ in range(TREE_FILES)]
    scale = TREE_BYTES / sum(raw)
    sizes = [max(1, int(size * scale)) for size in raw]
    sizes[-1] += TREE_BYTES - sum(sizes)
    folders = []
    for top in range(15):
        for sub in range(TREE_FOLDERS // 15):
            folders.append(os.path.join("tree", "module%02d" % top, "part%02d" % sub))
    paths = []
    stamp = datetime.datetime(2021, 3, 4, 5, 6, 8).timestamp()
    for index, size in enumerate(sizes):
        folder = folders[rnd.randrange(len(folders))]
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        path = os.path.join(folder, "file%05d.%s" % (index, rnd.choice(["cpp", "h", "js", "txt"])))
        start = rnd.randrange(len(corpus) - size) if size < len(corpus) else 0
        with open(os.path.join(root, path), "wb") as out:
            out.write(corpus[start:start + size])
        os.utime(os.path.join(root, path), (stamp, stamp))
        paths.append(path)
    return paths


def write_repeated(path, block, total):
    with open(path, "wb") as out:
        written = 0
        while written < total:
            piece = block[:total - written]
            out.write(piece)
            written += len(piece)


# ---------------------------------------------------------------- measuring

def measure(command, cwd, env):
    """Runs command through zel-bench-measure; wall seconds, CPU seconds and
    peak RSS in KiB of that one process."""
    log = os.path.join(cwd, "side.log")
    result = subprocess.run([MEASURE, log] + command, cwd=cwd, env=env, capture_output=True,
                            text=True, check=True)
    wall, cpu, rss, code = result.stdout.split()
    if int(code) != 0:
        with open(log, "rb") as text:
            sys.stderr.write(text.read().decode(errors="replace"))
        raise SystemExit("failed (exit %s): %s" % (code, " ".join(command)))
    return float(wall), float(cpu), int(rss)


class Side:
    def __init__(self, name, command, prepare=None, output=None, check=None):
        self.name = name
        self.command = command
        self.prepare = prepare or (lambda: None)
        self.output = output or (lambda: None)
        self.check = check or (lambda: None)
        self.walls, self.cpus, self.rss = [], [], []
        self.output_bytes = None

    def medians(self):
        return (statistics.median(self.walls), statistics.median(self.cpus),
                statistics.median(self.rss) / 1024.0)


def run_case(title, sides, rounds, cwd, env):
    print("== %s: %d rounds of %s" % (title, rounds, ", ".join(s.name for s in sides)),
          flush=True)
    for round_index in range(rounds):
        order = sides if round_index % 2 == 0 else list(reversed(sides))
        for side in order:
            side.prepare()
            wall, cpu, rss = measure(side.command, cwd, env)
            side.walls.append(wall)
            side.cpus.append(cpu)
            side.rss.append(rss)
            side.output_bytes = side.output()
            if round_index == 0:
                side.check()
            print("   %-28s %7.2f s wall %7.2f s CPU %8.1f MiB" % (side.name, wall, cpu,
                                                                   rss / 1024.0), flush=True)
    return sides


def observed_cores(seconds=2.0):
    """Runs one busy process per logical CPU for a fixed amount of CPU time
    and divides the CPU time they got by the wall time they needed."""
    count = len(os.sched_getaffinity(0))
    code = "import time\nwhile time.process_time() < %f: pass\n" % seconds
    start = time.monotonic()
    children = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(count)]
    cpu = 0.0
    for child in children:
        _, _, usage = os.wait4(child.pid, 0)
        child.returncode = 0
        cpu += usage.ru_utime + usage.ru_stime
    return cpu / (time.monotonic() - start)


def cpu_model():
    fields = {}
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    name = fields.get("model name", platform.processor() or "unknown CPU")
    if "cpu family" in fields:
        name += " (family %s, model %s)" % (fields["cpu family"], fields.get("model", "?"))
    return name


def memory_gib():
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) / 1024.0 / 1024.0
    except OSError:
        pass
    return 0.0


def tool_version(command, marker):
    """The first line of the command's output that holds marker."""
    try:
        text = subprocess.run(command, capture_output=True, text=True).stdout
    except OSError:
        return "?"
    lines = [line.strip() for line in text.splitlines() if marker in line]
    return lines[0] if lines else "?"


# ---------------------------------------------------------------- peer

class Peer:
    def __init__(self, executable, work, binary):
        port_file = os.path.join(work, "peer.port")
        self.process = subprocess.Popen([executable, port_file, binary])
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise SystemExit("the local HTTP peer did not start")
            time.sleep(0.05)
        with open(port_file) as text:
            self.base = "http://127.0.0.1:%d" % int(text.read())

    def received(self):
        with urllib.request.urlopen(self.base + "/received") as reply:
            return int(reply.read())

    def stop(self):
        self.process.terminate()
        self.process.wait()


# ---------------------------------------------------------------- report

def fmt(value, digits=2):
    return ("%." + str(digits) + "f") % value


def table(cases):
    lines = ["| case | side | wall s | CPU s | peak RSS MiB | output MiB | ZelApi wall / side "
             "| ZelApi RSS / side |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for title, sides in cases:
        ours = sides[0].medians()
        for index, side in enumerate(sides):
            wall, cpu, rss = side.medians()
            size = "%.1f" % (side.output_bytes / MiB) if side.output_bytes is not None else "-"
            ratio = "-" if index == 0 else fmt(ours[0] / wall)
            rss_ratio = "-" if index == 0 else fmt(ours[2] / rss)
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                title if index == 0 else "", side.name, fmt(wall), fmt(cpu), fmt(rss, 1), size,
                ratio, rss_ratio))
    return lines


def goals(cases, cores):
    by_title = dict(cases)
    tree = by_title["pack tree"]
    large = by_title["pack 2 GiB file"]
    upload = by_title["upload 1 GiB"]
    download = by_title["download 1 GiB"]
    zel_tree, zip_tree, sevenzip_tree = (side.medians() for side in tree)
    rows = []

    def row(goal, measured, reached):
        rows.append("| %s | %s | %s |" % (goal, measured, "yes" if reached else "**no**"))

    if cores >= 8:
        row("pack tree: wall at most 0.25 of `zip -r` (8+ cores)",
            "%.3f" % (zel_tree[0] / zip_tree[0]), zel_tree[0] <= 0.25 * zip_tree[0])
        row("pack tree: wall at most 0.7 of `7z -mmt=on` (8+ cores)",
            "%.3f" % (zel_tree[0] / sevenzip_tree[0]), zel_tree[0] <= 0.7 * sevenzip_tree[0])
    elif cores >= 2:
        row("pack tree: wall at most 0.8 of `zip -r` (2 cores)",
            "%.3f" % (zel_tree[0] / zip_tree[0]), zel_tree[0] <= 0.8 * zip_tree[0])
    row("pack tree: peak memory at most 64 MiB", "%.1f MiB" % zel_tree[2],
        zel_tree[2] <= MEMORY_GOAL_MIB)
    zel_large = large[0].medians()
    row("pack 2 GiB file: peak memory at most 64 MiB", "%.1f MiB" % zel_large[2],
        zel_large[2] <= MEMORY_GOAL_MIB)
    zel_up, qnam_up = upload[0].medians(), upload[1].medians()
    row("upload: wall at most 1.05 of the bare QNetworkAccessManager post",
        "%.3f" % (zel_up[0] / qnam_up[0]), zel_up[0] <= 1.05 * qnam_up[0])
    row("upload: peak memory at most 64 MiB", "%.1f MiB" % zel_up[2],
        zel_up[2] <= MEMORY_GOAL_MIB)
    zel_down, curl_down = download[0].medians(), download[1].medians()
    row("download: wall at most 1.25 of `curl -o`", "%.3f" % (zel_down[0] / curl_down[0]),
        zel_down[0] <= 1.25 * curl_down[0])
    row("download: peak memory at most 64 MiB", "%.1f MiB" % zel_down[2],
        zel_down[2] <= MEMORY_GOAL_MIB)
    return ["| goal | measured | reached |", "|---|---:|---|"] + rows


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--drivers", required=True, help="folder of the zel-bench-* drivers")
    parser.add_argument("--work", required=True, help="empty folder for data and outputs")
    parser.add_argument("--results", required=True, help="Markdown file to write")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--large-rounds", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="shrink every data size by this factor, to try the script out")
    args = parser.parse_args()
    global TREE_FILES, TREE_BYTES, LARGE_FILE_BYTES, TRANSFER_BYTES, MEASURE
    TREE_FILES = max(100, int(TREE_FILES * args.scale))
    TREE_BYTES = int(TREE_BYTES * args.scale)
    LARGE_FILE_BYTES = int(LARGE_FILE_BYTES * args.scale)
    TRANSFER_BYTES = int(TRANSFER_BYTES * args.scale)

    work = os.path.abspath(args.work)
    drivers = os.path.abspath(args.drivers)
    MEASURE = os.path.join(drivers, "zel-bench-measure")
    env = dict(os.environ, QT_LOGGING_RULES="zelapi.debug=false", LC_ALL="C")
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)

    print("== making the data in %s" % work, flush=True)
    corpus = text_corpus(8 * MiB, seed=1)
    paths = make_tree(work, corpus, seed=2)
    with open(os.path.join(work, "tree.list"), "w") as listing:
        listing.write("\n".join(paths) + "\n")
    write_repeated(os.path.join(work, "large.txt"), corpus, LARGE_FILE_BYTES)
    with open(os.path.join(work, "large.list"), "w") as listing:
        listing.write("large.txt\n")
    write_repeated(os.path.join(work, "archive.bin"), random.Random(3).randbytes(64 * MiB),
                   TRANSFER_BYTES)

    nproc = len(os.sched_getaffinity(0))
    load_before = os.getloadavg()[0]
    cores_before = observed_cores()

    def remover(*names):
        def remove():
            for name in names:
                target = os.path.join(out, name)
                if os.path.isdir(target):
                    shutil.rmtree(target)
                elif os.path.exists(target):
                    os.remove(target)
        return remove

    def size_of(name):
        return lambda: os.path.getsize(os.path.join(out, name))

    def unzip_test(name):
        def check():
            result = subprocess.run(["unzip", "-tq", os.path.join(out, name)],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                raise SystemExit("unzip -t failed on %s:\n%s" % (name, result.stdout))
        return check

    pack = os.path.join(drivers, "zel-bench-pack")
    tree_sides = [
        Side("ZelBuild", [pack, "tree.list", out, "zel-tree"], remover("zel-tree.zip"),
             size_of("zel-tree.zip"), unzip_test("zel-tree.zip")),
        Side("zip -r -q", ["zip", "-r", "-q", os.path.join(out, "zip-tree.zip"), "tree"],
             remover("zip-tree.zip"), size_of("zip-tree.zip"), unzip_test("zip-tree.zip")),
        Side("7z a -tzip -mmt=on",
             ["7z", "a", "-tzip", "-mmt=on", "-bso0", "-bsp0",
              os.path.join(out, "7z-tree.zip"), "tree"],
             remover("7z-tree.zip"), size_of("7z-tree.zip"), unzip_test("7z-tree.zip")),
    ]
    large_sides = [
        Side("ZelBuild", [pack, "large.list", out, "zel-large"], remover("zel-large.zip"),
             size_of("zel-large.zip"), unzip_test("zel-large.zip")),
    ]

    cases = []
    cases.append(("pack tree", run_case("pack tree", tree_sides, args.rounds, work, env)))
    remover("zel-tree.zip", "zip-tree.zip", "7z-tree.zip")()
    cases.append(("pack 2 GiB file", run_case("pack 2 GiB file", large_sides, args.large_rounds,
                                              work, env)))
    remover("zel-large.zip")()

    archive = os.path.join(work, "archive.bin")
    peer = Peer(os.path.join(drivers, "zel-bench-peer"), work, archive)
    try:
        upload_url = peer.base + "/upload"

        def whole_body_received():
            received = peer.received()
            if received != TRANSFER_BYTES:
                raise SystemExit("the peer received %d bytes of %d" % (received, TRANSFER_BYTES))
            return received

        upload_sides = [
            Side("sendZipToRemoteCompiler", [os.path.join(drivers, "zel-bench-upload"),
                                             upload_url, archive], output=whole_body_received),
            Side("bare QNetworkAccessManager post",
                 [os.path.join(drivers, "zel-bench-qnam-post"), upload_url, archive],
                 output=whole_body_received),
            Side("curl -T", ["curl", "-s", "-S", "-f", "-T", archive, "-o", os.devnull,
                             upload_url], output=whole_body_received),
        ]
        cases.append(("upload 1 GiB", run_case("upload 1 GiB", upload_sides, args.rounds, work,
                                               env)))

        builds = os.path.join(out, "builds")

        def fresh_builds():
            remover("builds", "curl.bin", "qnam.bin")()
            os.makedirs(builds)

        def same_as_archive(path):
            def check():
                if subprocess.run(["cmp", "-s", path, archive]).returncode != 0:
                    raise SystemExit("%s differs from the served binary" % path)
            return check

        download_sides = [
            Side("downloadBinary", [os.path.join(drivers, "zel-bench-download"),
                                    peer.base + "/binary", builds],
                 fresh_builds, lambda: os.path.getsize(os.path.join(builds, "app.bin")),
                 same_as_archive(os.path.join(builds, "app.bin"))),
            Side("curl -o", ["curl", "-s", "-S", "-f", "-o", os.path.join(out, "curl.bin"),
                             peer.base + "/binary"],
                 fresh_builds, size_of("curl.bin"), same_as_archive(os.path.join(out, "curl.bin"))),
            Side("bare QNetworkAccessManager get",
                 [os.path.join(drivers, "zel-bench-qnam-get"), peer.base + "/binary",
                  os.path.join(out, "qnam.bin")],
                 fresh_builds, size_of("qnam.bin"), same_as_archive(os.path.join(out, "qnam.bin"))),
        ]
        cases.append(("download 1 GiB", run_case("download 1 GiB", download_sides, args.rounds,
                                                 work, env)))
        remover("builds", "curl.bin", "qnam.bin")()
    finally:
        peer.stop()

    cores_after = observed_cores()
    cores_seen = min(cores_before, cores_after)
    zel_tree = tree_sides[0].medians()
    machine = ("Machine: %s, %d logical CPUs (`nproc` %d), %.0f GiB RAM, %s %s, %s. Observed: "
               "%d busy processes got %.1f cores before the cases and %.1f after them (load "
               "average %.1f when the run began); ZelBuild used %.1f cores on the tree." % (
                   cpu_model(), nproc, nproc, memory_gib(), platform.system(), platform.release(),
                   datetime.date.today().isoformat(), nproc, cores_before, cores_after,
                   load_before, zel_tree[1] / zel_tree[0]))
    tools = "Peers: %s; %s; %s." % (tool_version(["zip", "-v"], "This is Zip"),
                                   tool_version(["7z", "i"], "7-Zip").split(":")[0].strip(),
                                   tool_version(["curl", "--version"], "curl ").split(" (")[0])
    data = ("Data: %d text-like files, %d bytes, in %d folders; one %d-byte text file; one "
            "%d-byte incompressible archive, uploaded to and downloaded from a local HTTP peer "
            "(`zel-bench-peer`: reads each body whole, sends with sendfile). Medians of %d rounds "
            "(the 2 GiB file: %d), sides alternating; CPU is user + system of the process, "
            "peak RSS its maximum resident set (wait4)." % (
                TREE_FILES, TREE_BYTES, TREE_FOLDERS, LARGE_FILE_BYTES, TRANSFER_BYTES,
                args.rounds, args.large_rounds))
    report = (["# Benchmark results", "", "Produced by `./run bench` (`bench/run-bench.sh`).", "",
               machine, "", tools, "", data, ""] + table(cases) + ["", "## Goals", ""]
              + goals(cases, min(nproc, cores_seen)) + [""])
    text = "\n".join(report)
    print()
    print(text)
    with open(args.results, "w") as results:
        results.write(text)


if __name__ == "__main__":
    main()
