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
import dataclasses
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
MEMORY_GOAL_MIB = 64


@dataclasses.dataclass(frozen=True)
class Sizes:
    """Every data size of a run; --scale shrinks them all together."""
    tree_files: int = 10_000
    tree_folders: int = 300
    tree_bytes: int = 160_000_000
    text_file_bytes: int = 512 * MiB
    large_file_bytes: int = 2 * GiB
    tiny_files: int = 100_000
    tiny_folders: int = 500
    tiny_min_bytes: int = 50
    tiny_max_bytes: int = 2_000
    transfer_bytes: int = 1 * GiB

    def scaled(self, factor):
        return dataclasses.replace(
            self, tree_files=max(100, int(self.tree_files * factor)),
            tree_bytes=int(self.tree_bytes * factor),
            text_file_bytes=int(self.text_file_bytes * factor),
            large_file_bytes=int(self.large_file_bytes * factor),
            tiny_files=max(100, int(self.tiny_files * factor)),
            transfer_bytes=int(self.transfer_bytes * factor))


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


def make_tree(root, corpus, sizes, seed):
    """sizes.tree_files files of sizes.tree_bytes in total, in
    sizes.tree_folders folders; sizes log-normal (median about 8 KB, a few up
    to 1 MiB). Returns the relative paths, in the order they were made."""
    rnd = random.Random(seed)
    raw = [min(max(rnd.lognormvariate(math.log(8000), 1.0), 100), MiB)
           for _ in range(sizes.tree_files)]
    scale = sizes.tree_bytes / sum(raw)
    lengths = [max(1, int(size * scale)) for size in raw]
    lengths[-1] += sizes.tree_bytes - sum(lengths)
    folders = [os.path.join("tree", "module%02d" % top, "part%02d" % sub)
               for top in range(15) for sub in range(sizes.tree_folders // 15)]
    paths = []
    for index, size in enumerate(lengths):
        folder = folders[rnd.randrange(len(folders))]
        path = os.path.join(folder, "file%05d.%s" % (index, rnd.choice(["cpp", "h", "js", "txt"])))
        write_slice(root, path, corpus, rnd, size)
        paths.append(path)
    return paths


def make_tiny_files(root, corpus, sizes, seed):
    """sizes.tiny_files files of tiny_min_bytes to tiny_max_bytes each, in
    sizes.tiny_folders folders. Returns the relative paths."""
    rnd = random.Random(seed)
    paths = []
    for index in range(sizes.tiny_files):
        path = os.path.join("tiny", "dir%03d" % (index % sizes.tiny_folders), "f%06d.c" % index)
        write_slice(root, path, corpus, rnd,
                    rnd.randint(sizes.tiny_min_bytes, sizes.tiny_max_bytes))
        paths.append(path)
    return paths


FIXED_TIME = datetime.datetime(2021, 3, 4, 5, 6, 8).timestamp()


def write_slice(root, path, corpus, rnd, size):
    """A file of size bytes cut from the corpus at a random place."""
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    start = rnd.randrange(len(corpus) - size) if size < len(corpus) else 0
    with open(full, "wb") as out:
        out.write(corpus[start:start + size])
    os.utime(full, (FIXED_TIME, FIXED_TIME))


def write_list(work, name, paths):
    with open(os.path.join(work, name), "w") as listing:
        listing.write("\n".join(paths) + "\n")


def write_repeated(path, block, total):
    with open(path, "wb") as out:
        written = 0
        while written < total:
            piece = block[:total - written]
            out.write(piece)
            written += len(piece)


# ---------------------------------------------------------------- measuring

def measure(measurer, command, cwd, env):
    """Runs command through zel-bench-measure; wall seconds, CPU seconds and
    peak RSS in KiB of that one process."""
    log = os.path.join(cwd, "side.log")
    result = subprocess.run([measurer, log] + command, cwd=cwd, env=env, capture_output=True,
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


def run_case(title, sides, rounds, measurer, cwd, env):
    print("== %s: %d rounds of %s" % (title, rounds, ", ".join(s.name for s in sides)),
          flush=True)
    for round_index in range(rounds):
        order = sides if round_index % 2 == 0 else list(reversed(sides))
        for side in order:
            side.prepare()
            wall, cpu, rss = measure(measurer, side.command, cwd, env)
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


# ---------------------------------------------------------------- cases

@dataclasses.dataclass
class Case:
    key: str
    title: str
    sides: list
    rounds: int
    # The side no tool can beat (reading the files, or one bare TCP stream).
    floor: str = None


class Bench:
    """The folders, drivers and helpers every case builder uses."""

    def __init__(self, drivers, qt6_drivers, work, rounds, large_rounds):
        self.drivers = drivers
        self.qt6_drivers = qt6_drivers
        self.work = work
        self.out = os.path.join(work, "out")
        self.rounds = rounds
        self.large_rounds = large_rounds
        self.cores = len(os.sched_getaffinity(0))
        self.two_cores = ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0))[:2])
        os.makedirs(self.out, exist_ok=True)

    def driver(self, name):
        return os.path.join(self.drivers, name)

    def qt6_driver(self, name):
        return os.path.join(self.qt6_drivers, name)

    def output(self, name):
        return os.path.join(self.out, name)

    def remover(self, *names):
        def remove():
            for name in names:
                target = self.output(name)
                if os.path.isdir(target):
                    shutil.rmtree(target)
                elif os.path.exists(target):
                    os.remove(target)
        return remove

    def size_of(self, name):
        return lambda: os.path.getsize(self.output(name))

    def unzip_test(self, name):
        def check():
            result = subprocess.run(["unzip", "-tq", self.output(name)], capture_output=True,
                                    text=True)
            if result.returncode != 0:
                raise SystemExit("unzip -t failed on %s:\n%s" % (name, result.stdout))
        return check

    def archive_side(self, name, command, archive):
        """A side that writes one archive (zip or gzip) into the output folder."""
        check = self.unzip_test(archive) if archive.endswith(".zip") else None
        return Side(name, command, self.remover(archive), self.size_of(archive), check)

    def zelbuild_side(self, listing, project):
        return self.archive_side("ZelBuild", [self.driver("zel-bench-pack"), listing, self.out,
                                              project], project + ".zip")

    def read_floor_side(self, listing):
        """Every file of the list read once and thrown away: what any packer
        must at least do."""
        return Side(READ_FLOOR, ["sh", "-c", "xargs -d '\\n' -a %s cat > /dev/null" % listing])

    def two_core_sides(self, listing, project):
        """The zipper pinned to two cores, with its default workers and with
        one thread: a small machine must never pack slower than one thread."""
        pinned = ["taskset", "-c", self.two_cores, self.driver("zel-bench-zipper"), listing]
        return [
            self.archive_side(TWO_CORES, pinned + [self.output(project + "-2.zip"), "0"],
                              project + "-2.zip"),
            self.archive_side(ONE_THREAD, pinned + [self.output(project + "-1.zip"), "1"],
                              project + "-1.zip"),
        ]


TWO_CORES = "ZelZipper on 2 cores"
ONE_THREAD = "ZelZipper, one thread, on 2 cores"
ZIP_R = "zip -r -q"
READ_FLOOR = "cat of every file to /dev/null"
SEVEN_ZIP = "7z a -tzip -mmt=on"


def seven_zip(bench, archive, what):
    return bench.archive_side(SEVEN_ZIP, ["7z", "a", "-tzip", "-mmt=on", "-bso0", "-bsp0",
                                          bench.output(archive), what], archive)


def folder_case(bench, name, label):
    """A folder of files (the data folder `name`), packed by ZelBuild, zip -r and 7z."""
    return Case(name, label, [
        bench.zelbuild_side("%s.list" % name, "zel-%s" % name),
        bench.archive_side(ZIP_R, ["zip", "-r", "-q", bench.output("zip-%s.zip" % name), name],
                           "zip-%s.zip" % name),
        seven_zip(bench, "7z-%s.zip" % name, name),
    ] + bench.two_core_sides("%s.list" % name, "zel-%s" % name)
        + [bench.read_floor_side("%s.list" % name)], bench.rounds, READ_FLOOR)


def tree_case(bench):
    return folder_case(bench, "tree", "pack tree")


def text_file_case(bench, sizes):
    pigz = "pigz -p %d" % bench.cores
    return Case("text", "pack %s text file" % size_label(sizes.text_file_bytes), [
        bench.zelbuild_side("text.list", "zel-text"),
        bench.archive_side(pigz, ["sh", "-c", "exec pigz -p %d -c text.txt > %s" % (
            bench.cores, bench.output("pigz-text.gz"))], "pigz-text.gz"),
        bench.archive_side("zip -q", ["zip", "-q", bench.output("zip-text.zip"), "text.txt"],
                           "zip-text.zip"),
    ] + bench.two_core_sides("text.list", "zel-text") + [bench.read_floor_side("text.list")],
        bench.large_rounds, READ_FLOOR)


def tiny_files_case(bench, sizes):
    return folder_case(bench, "tiny", "pack %d tiny files" % sizes.tiny_files)


def large_file_case(bench, sizes):
    return Case("large", "pack %s file" % size_label(sizes.large_file_bytes),
                [bench.zelbuild_side("large.list", "zel-large"),
                 bench.read_floor_side("large.list")], bench.large_rounds, READ_FLOOR)


def upload_case(bench, sizes, peer, archive):
    url = peer.base + "/upload"

    def whole_body_received():
        received = peer.received()
        if received != sizes.transfer_bytes:
            raise SystemExit("the peer received %d bytes of %d" % (received, sizes.transfer_bytes))
        return received

    def side(name, command):
        return Side(name, command + [url, archive], output=whole_body_received)

    sides = [side(UPLOAD, [bench.driver("zel-bench-upload")]),
             side(QNAM_POST, [bench.driver("zel-bench-qnam-post")])]
    if bench.qt6_drivers:
        sides += [side(UPLOAD_QT6, [bench.qt6_driver("zel-bench-upload")]),
                  side(QNAM_POST_QT6, [bench.qt6_driver("zel-bench-qnam-post")])]
    sides += [Side(CURL_PUT, ["curl", "-s", "-S", "-f", "-T", archive, "-o", os.devnull, url],
                   output=whole_body_received),
              side(TCP_STREAM, [bench.driver("zel-bench-stream")])]
    return Case("upload", "upload %s" % size_label(sizes.transfer_bytes), sides, bench.rounds,
                TCP_STREAM)


UPLOAD = "sendZipToRemoteCompiler"
UPLOAD_QT6 = "sendZipToRemoteCompiler, Qt 6"
QNAM_POST_QT6 = "bare QNetworkAccessManager post, Qt 6"
CURL_PUT = "curl -T"
TCP_STREAM = "one bare TCP stream (sendfile)"
QNAM_POST = "bare QNetworkAccessManager post"
CURL_GET = "curl -o"


def download_case(bench, sizes, peer, archive):
    builds = bench.output("builds")
    url = peer.base + "/binary"

    def fresh_builds():
        bench.remover("builds", "curl.bin", "qnam.bin")()
        os.makedirs(builds)

    def same_as_archive(path):
        def check():
            if subprocess.run(["cmp", "-s", path, archive]).returncode != 0:
                raise SystemExit("%s differs from the served binary" % path)
        return check

    return Case("download", "download %s" % size_label(sizes.transfer_bytes), [
        Side("downloadBinary", [bench.driver("zel-bench-download"), url, builds], fresh_builds,
             lambda: os.path.getsize(os.path.join(builds, "app.bin")),
             same_as_archive(os.path.join(builds, "app.bin"))),
        Side(CURL_GET, ["curl", "-s", "-S", "-f", "-o", bench.output("curl.bin"), url],
             fresh_builds, bench.size_of("curl.bin"), same_as_archive(bench.output("curl.bin"))),
        Side("bare QNetworkAccessManager get",
             [bench.driver("zel-bench-qnam-get"), url, bench.output("qnam.bin")], fresh_builds,
             bench.size_of("qnam.bin"), same_as_archive(bench.output("qnam.bin"))),
    ], bench.rounds)


def size_label(size):
    return "%d GiB" % (size // GiB) if size >= GiB else "%d MiB" % max(1, size // MiB)


# ---------------------------------------------------------------- goals

@dataclasses.dataclass(frozen=True)
class Goal:
    """The first side of a case (or the named one) against a limit: its wall
    time at most `limit` times the wall of side `than`, or, without `than`,
    its peak memory at most `limit` MiB. Checked only on machines with at
    least min_cores and at most max_cores logical CPUs (what the machine
    has; how many of them other work left free the machine line says)."""
    case: str
    limit: float
    than: str = None
    side: str = None
    min_cores: int = 1
    max_cores: int = 10_000


def pigz_side(cores):
    return "pigz -p %d" % cores


def goals_table(cores):
    """Every goal of the benchmark, in the order of the report."""
    many, small = dict(min_cores=8), dict(min_cores=2, max_cores=7)
    return [
        Goal("tree", 0.07, ZIP_R, **many),
        Goal("tree", 0.15, SEVEN_ZIP, **many),
        Goal("tree", 0.8, ZIP_R, **small),
        Goal("text", 0.75, pigz_side(cores), **many),
        Goal("text", 0.07, "zip -q", **many),
        Goal("tiny", 0.08, ZIP_R, **many),
        Goal("tiny", 0.10, SEVEN_ZIP, **many),
        Goal("upload", 1.0, QNAM_POST),
        Goal("upload", 0.45, QNAM_POST_QT6, side=UPLOAD_QT6),
        Goal("upload", 3.0, CURL_PUT, side=UPLOAD_QT6),
        Goal("download", 1.10, CURL_GET),
    ] + [Goal(case, 1.0, ONE_THREAD, side=TWO_CORES) for case in ("tree", "text", "tiny")] + [
        Goal(case, MEMORY_GOAL_MIB) for case in ("tree", "text", "tiny", "large", "upload",
                                                 "download")] + [
        Goal("upload", MEMORY_GOAL_MIB, side=UPLOAD_QT6)]


def check_goals(cases, cores):
    """One row per goal that applies here: its text, the measured value and
    whether it was reached."""
    by_key = {case.key: case for case in cases}
    rows = []
    for goal in goals_table(cores):
        case = by_key.get(goal.case)
        if case is None or not goal.min_cores <= cores <= goal.max_cores:
            continue
        sides = {side.name: side for side in case.sides}
        # The Qt 6 sides exist only when a Qt 6 build was measured.
        if (goal.side and goal.side not in sides) or (goal.than and goal.than not in sides):
            continue
        side = sides[goal.side] if goal.side else case.sides[0]
        wall, _, rss = side.medians()
        if goal.than is None:
            text = "%s, %s: peak memory at most %d MiB" % (case.title, side.name, goal.limit)
            rows.append((text, "%.1f MiB" % rss, rss <= goal.limit))
            continue
        ratio = wall / sides[goal.than].medians()[0]
        text = "%s, %s: wall at most %s of `%s`" % (case.title, side.name, goal.limit, goal.than)
        if goal.min_cores > 1 or goal.max_cores < 10_000:
            text += " (%s cores)" % ("%d+" % goal.min_cores if goal.max_cores == 10_000
                                     else "%d-%d" % (goal.min_cores, goal.max_cores))
        rows.append((text, "%.3f" % ratio, ratio <= goal.limit))
    return rows


# ---------------------------------------------------------------- profile

PROFILED = (("tree", "tree.list"), ("text", "text.list"), ("tiny", "tiny.list"))


def perf_report(data, sort, limit):
    """The first `limit` rows of perf's flat profile sorted by `sort`, as
    (percent, what) pairs."""
    result = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                             "--sort", sort, "--percent-limit", "1"],
                            capture_output=True, text=True)
    rows = []
    for line in result.stdout.splitlines():
        fields = line.split()
        if not fields or not fields[0].endswith("%") or line.lstrip().startswith("#"):
            continue
        # "libz.so.1 [.] deflate - -": the library, perf's [.] (user) or
        # [k] (kernel) mark, the symbol, and columns this sort leaves empty.
        what = [field for field in fields[1:] if field not in ("[.]", "[k]", "-")]
        rows.append((fields[0], " ".join(what)))
    return rows[:limit]


def profile_packing(bench, env):
    """Where the zipper's time goes in each packing shape, with its default
    workers: perf's top libraries and functions (sampled on every thread).
    Empty when perf is missing or refused."""
    if shutil.which("perf") is None:
        return {}
    profiles = {}
    for key, listing in PROFILED:
        data = os.path.join(bench.out, "perf-%s.data" % key)
        archive = bench.output("perf-%s.zip" % key)
        print("== profiling %s" % key, flush=True)
        recorded = subprocess.run(["perf", "record", "-q", "-F", "499", "-o", data, "--",
                                   bench.driver("zel-bench-zipper"), listing, archive, "0"],
                                  cwd=bench.work, env=env, capture_output=True, text=True)
        if recorded.returncode != 0:
            print("   perf record failed: %s" % recorded.stderr.strip()[:200], flush=True)
            return {}
        profiles[key] = (perf_report(data, "dso", 5), perf_report(data, "dso,symbol", 8))
        for name in (data, archive):
            if os.path.exists(name):
                os.remove(name)
    return profiles


def profile_lines(cases, profiles):
    if not profiles:
        return ["perf was not available: no profile."]
    titles = {case.key: case.title for case in cases}
    lines = ["`perf record -F 499` of `zel-bench-zipper` with its default workers (every "
             "thread sampled), flat, self time. Functions inside libz and libdeflate show as "
             "addresses: Debian keeps only their exported names.", ""]
    for key, _ in PROFILED:
        if key not in profiles:
            continue
        libraries, functions = profiles[key]
        lines.append("- **%s**: %s. Top functions: %s." % (
            titles.get(key, key),
            ", ".join("%s %s" % (what, percent) for percent, what in libraries),
            "; ".join("%s %s" % (what, percent) for percent, what in functions)))
    return lines


# ---------------------------------------------------------------- plot

def write_plot(path, cases, cores):
    """An SVG chart: each case's median wall time for every side, one bar
    each, on a logarithmic axis so that seconds and minutes both show."""
    rows = []
    for case in cases:
        rows.append((case.title, None))
        rows.extend((side.name, side.medians()[0]) for side in case.sides)
    walls = [wall for _, wall in rows if wall]
    low = 10 ** math.floor(math.log10(min(walls)))
    high = 10 ** math.ceil(math.log10(max(walls)))
    left, width, row_height, top = 300, 520, 18, 40
    height = top + row_height * len(rows) + 40

    def x(seconds):
        return left + width * (math.log10(seconds) - math.log10(low)) / (
            math.log10(high) - math.log10(low))

    def escape(text):
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (left + width + 80, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="14">Wall time, seconds (log scale), median; '
           '%d logical CPUs</text>' % cores]
    decade = low
    while decade <= high:
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ccc"/>' % (
            x(decade), top - 5, x(decade), height - 30))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>' % (
            x(decade), height - 15, decade))
        decade *= 10
    y = top
    for name, wall in rows:
        if wall is None:
            out.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (y + 13, escape(name)))
        else:
            ours = name in ("ZelBuild", UPLOAD, UPLOAD_QT6, "downloadBinary")
            colour = "#d62728" if ours else ("#ff9896" if name.startswith("ZelZipper")
                                             else "#1f77b4")
            out.append('<text x="20" y="%d">%s</text>' % (y + 13, escape(name)))
            out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>' % (
                left, y + 2, max(1.0, x(wall) - left), row_height - 4, colour))
            out.append('<text x="%.1f" y="%d">%.2f</text>' % (x(wall) + 4, y + 13, wall))
        y += row_height
    out.append("</svg>")
    with open(path, "w") as plot:
        plot.write("\n".join(out) + "\n")


# ---------------------------------------------------------------- report

def fmt(value, digits=2):
    return ("%." + str(digits) + "f") % value


def results_table(cases):
    lines = ["| case | side | wall s | CPU s | peak RSS MiB | output MiB | ZelApi wall / side "
             "| ZelApi RSS / side |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for case in cases:
        ours = case.sides[0].medians()
        for index, side in enumerate(case.sides):
            wall, cpu, rss = side.medians()
            size = "%.1f" % (side.output_bytes / MiB) if side.output_bytes is not None else "-"
            ratio = "-" if index == 0 else fmt(ours[0] / wall)
            rss_ratio = "-" if index == 0 else fmt(ours[2] / rss)
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                case.title if index == 0 else "", side.name, fmt(wall), fmt(cpu), fmt(rss, 1),
                size, ratio, rss_ratio))
    return lines


def floor_lines(cases):
    """How far each case's library side is from the case's floor."""
    lines = ["| case | side | wall s | floor | floor wall s | side / floor |",
             "|---|---|---:|---|---:|---:|"]
    for case in cases:
        if not case.floor:
            continue
        sides = {side.name: side for side in case.sides}
        ours = [case.sides[0]] + ([sides[UPLOAD_QT6]] if UPLOAD_QT6 in sides else [])
        floor = sides[case.floor].medians()[0]
        for side in ours:
            wall = side.medians()[0]
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                case.title, side.name, fmt(wall), case.floor, fmt(floor), fmt(wall / floor, 1)))
    return lines


def goals_lines(rows):
    return ["| goal | measured | reached |", "|---|---:|---|"] + [
        "| %s | %s | %s |" % (text, measured, "yes" if reached else "**no**")
        for text, measured, reached in rows]


def write_report(path, machine, tools, data, cases, goal_rows, profiles, plot):
    report = (["# Benchmark results", "", "Produced by `./run bench` (`bench/run-bench.sh`).", "",
               machine, "", tools, "", data, ""] + results_table(cases)
              + ["", "![Wall time of every side](%s)" % plot]
              + ["", "## Goals", ""] + goals_lines(goal_rows)
              + ["", "## Distance to the floor", "",
                 "The floor of packing is reading every file once (`cat` of the list to "
                 "`/dev/null`, one thread), that of the upload one TCP stream of the file "
                 "(`sendfile`) to the same peer, which discards what it reads.", ""]
              + floor_lines(cases)
              + ["", "## Where the time goes", ""] + profile_lines(cases, profiles) + [""])
    text = "\n".join(report)
    print()
    print(text)
    with open(path, "w") as results:
        results.write(text)


def describe_machine(bench, cores_before, cores_after, load_before, load_after, tree):
    wall, cpu, _ = tree.sides[0].medians()
    return ("Machine: %s, %d logical CPUs (`nproc` %d), %.0f GiB RAM, %s %s, %s. Observed: "
            "%d busy processes got %.1f cores before the cases and %.1f after them (load "
            "average %.1f when the run began, %.1f when it ended); ZelBuild used %.1f cores "
            "on the tree; the 2-core sides ran on CPUs %s." % (
                cpu_model(), bench.cores, bench.cores, memory_gib(), platform.system(),
                platform.release(), datetime.date.today().isoformat(), bench.cores,
                cores_before, cores_after, load_before, load_after, cpu / wall,
                bench.two_cores) + busy_machine_note(bench.cores, min(cores_before, cores_after)))


def busy_machine_note(cores, observed):
    """Other work on the machine takes cores from the sides that use many of
    them, not from a single-threaded peer: their ratios then read high."""
    if observed >= 0.8 * cores:
        return ""
    return (" Other work held the machine (%.1f of %d cores free): the ratios of the "
            "multi-threaded sides against single-threaded peers read higher than on an idle "
            "machine." % (observed, cores))


def describe_tools():
    return "Peers: %s; %s; %s; %s." % (
        tool_version(["zip", "-v"], "This is Zip"),
        tool_version(["7z", "i"], "7-Zip").split(":")[0].strip(),
        tool_version(["pigz", "--version"], "pigz"),
        tool_version(["curl", "--version"], "curl ").split(" (")[0])


def describe_data(sizes, args):
    return ("Data: %d text-like files, %d bytes, in %d folders; one %d-byte text file; %d files "
            "of %d to %d bytes in %d folders; one %d-byte text file of the same corpus; one "
            "%d-byte incompressible archive, uploaded to and downloaded from a local HTTP peer "
            "(`zel-bench-peer`: reads each body whole, sends with sendfile); the sides marked Qt 6 "
            "are the upload drivers built with Qt 6, whose peak RSS counts the pages of the mapped "
            "archive that are resident. Medians of %d rounds "
            "(the single large files: %d), sides alternating; CPU is user + system of the "
            "process, peak RSS its maximum resident set (wait4)." % (
                sizes.tree_files, sizes.tree_bytes, sizes.tree_folders, sizes.text_file_bytes,
                sizes.tiny_files, sizes.tiny_min_bytes, sizes.tiny_max_bytes, sizes.tiny_folders,
                sizes.large_file_bytes, sizes.transfer_bytes, args.rounds, args.large_rounds))


# ---------------------------------------------------------------- main

def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--drivers", required=True, help="folder of the zel-bench-* drivers")
    parser.add_argument("--qt6-drivers", help="folder of the upload drivers built with Qt 6")
    parser.add_argument("--work", required=True, help="empty folder for data and outputs")
    parser.add_argument("--results", required=True, help="Markdown file to write")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--large-rounds", type=int, default=3)
    parser.add_argument("--note", help="a sentence on how the run was made, for the machine line")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="shrink every data size by this factor, to try the script out")
    return parser.parse_args()


def make_data(work, sizes):
    print("== making the data in %s" % work, flush=True)
    corpus = text_corpus(8 * MiB, seed=1)
    write_list(work, "tree.list", make_tree(work, corpus, sizes, seed=2))
    write_list(work, "tiny.list", make_tiny_files(work, corpus, sizes, seed=4))
    write_repeated(os.path.join(work, "text.txt"), corpus, sizes.text_file_bytes)
    write_list(work, "text.list", ["text.txt"])
    write_repeated(os.path.join(work, "large.txt"), corpus, sizes.large_file_bytes)
    write_list(work, "large.list", ["large.txt"])
    archive = os.path.join(work, "archive.bin")
    write_repeated(archive, random.Random(3).randbytes(64 * MiB), sizes.transfer_bytes)
    return archive


def run_cases(bench, sizes, archive, env):
    cases = []

    def run(case):
        run_case(case.title, case.sides, case.rounds, bench.driver("zel-bench-measure"),
                 bench.work, env)
        for side in case.sides:
            side.prepare()
        cases.append(case)

    run(tree_case(bench))
    run(text_file_case(bench, sizes))
    run(tiny_files_case(bench, sizes))
    run(large_file_case(bench, sizes))
    peer = Peer(bench.driver("zel-bench-peer"), bench.work, archive)
    try:
        run(upload_case(bench, sizes, peer, archive))
        run(download_case(bench, sizes, peer, archive))
    finally:
        peer.stop()
    return cases


def main():
    args = parse_arguments()
    sizes = Sizes().scaled(args.scale)
    bench = Bench(os.path.abspath(args.drivers),
                  os.path.abspath(args.qt6_drivers) if args.qt6_drivers else None,
                  os.path.abspath(args.work), args.rounds, args.large_rounds)
    env = dict(os.environ, QT_LOGGING_RULES="zelapi.debug=false", LC_ALL="C")
    archive = make_data(bench.work, sizes)

    load_before = os.getloadavg()[0]
    cores_before = observed_cores()
    cases = run_cases(bench, sizes, archive, env)
    profiles = profile_packing(bench, env)
    cores_after = observed_cores()
    load_after = os.getloadavg()[0]

    plot = os.path.splitext(args.results)[0] + ".svg"
    write_plot(plot, cases, bench.cores)
    write_report(args.results,
                 describe_machine(bench, cores_before, cores_after, load_before, load_after,
                                  cases[0]) + (" " + args.note if args.note else ""),
                 describe_tools(), describe_data(sizes, args), cases,
                 check_goals(cases, bench.cores), profiles, os.path.basename(plot))
    print("== wrote %s and %s" % (args.results, plot), flush=True)


if __name__ == "__main__":
    main()
