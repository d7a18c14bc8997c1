#!/usr/bin/env python3
"""The edit loop: a remote build through zel against zel-buildd on loopback,
cold and after a one-line change in one source file, beside the same three
steps run locally in a warm build folder, pinned to the same cores.

Three real CMake projects of different shapes: the library's own project (two
shared libraries of some forty files against Qt), a generated one of 500
small C++ files (both with a local one-line rebuild of about a second), and a
generated program of a few tiny C++ files (a local one-line rebuild of about
0.1 s). For each: the cold build (a fresh workspace, a fresh local
build folder), then ROUNDS one-line changes in one source file, each built
remotely and locally. The service runs with its sandbox, without the compile
cache (so a cold build compiles as a cold local one does), with --build-cpus
equal to the cores given. Each figure is the median of the rounds; the bytes
are those zel reports as sent; the phases are the moments zel's events
(--json-events) arrive in the median one-line rebuild. The table replaces the
"edit loop" section of the results file.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SHAPING = "ip link set lo up && tc qdisc add dev lo root tbf rate %s burst 256kb latency 200ms"
PASSWORD = "edit-loop-bench"
# The most a one-line rebuild may take against the local one: by how long the
# local one takes, and over a shaped link whatever it takes.
GOAL_ONE_SECOND = 2.0
GOAL_TENTH_OF_A_SECOND = 5.0
SHAPED_GOAL = 2.5
COLD_GOAL = 1.1
SENT_GOAL_PERCENT = 1.0
PHASES = ("sign-in", "targets", "pack", "upload", "build queued", "build ended", "download", "exit")


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def timed(argv, **kwargs):
    start = time.monotonic()
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("failed: %s\n%s\n%s" % (" ".join(argv), result.stdout[-4000:], result.stderr[-4000:]))
    return elapsed, result


UNIT = ("#include <string>\n#include <vector>\n#include <map>\n\n"
        "int %s(int x)\n{\n    std::map<int, std::string> m;\n"
        "    std::vector<int> v(x %% 17 + 3, x);\n"
        "    for (int i = 0; i < int(v.size()); ++i)\n"
        "        m[i] = std::to_string(v[i] * %d);\n"
        "    return int(m.size()) + x;\n}\n")
TINY_UNIT = "int %s(int x)\n{\n    return x * %d + 1;\n}\n"
UNITS_AS_LIBRARY = ("add_library(units STATIC ${units})\n"
                    "add_executable(generated src/main.cpp)\n"
                    "target_link_libraries(generated units)\n")
UNITS_IN_PROGRAM = "add_executable(generated src/main.cpp ${units})\n"


def generated_project(folder, files, unit=UNIT, targets=UNITS_AS_LIBRARY):
    """`files` C++ sources of the shape `unit` and a program that uses them,
    put together by `targets`."""
    os.makedirs(os.path.join(folder, "src"), exist_ok=True)
    names = []
    for i in range(files):
        name = "unit%03d" % i
        names.append(name)
        with open(os.path.join(folder, "src", name + ".cpp"), "w") as source:
            source.write(unit % (name, i))
    with open(os.path.join(folder, "src", "main.cpp"), "w") as main:
        main.write("".join("int %s(int);\n" % n for n in names))
        main.write("int main() { int s = 0;\n")
        main.write("".join("    s += %s(%d);\n" % (n, i) for i, n in enumerate(names)))
        main.write("    return s == 0; }\n")
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as lists:
        lists.write("cmake_minimum_required(VERSION 3.16)\nproject(generated CXX)\n"
                    "file(GLOB units src/unit*.cpp)\n" + targets +
                    "install(TARGETS generated DESTINATION bin)\n")
    return os.path.join(folder, "src", "unit%03d.cpp" % (files // 2))


def library_project(top, folder):
    """A copy of the library's own sources (its build folders left out)."""
    shutil.copytree(top, folder, ignore=shutil.ignore_patterns(
        ".git", "build*", ".zel", "__pycache__"))
    return os.path.join(folder, "src", "libs", "zelapi", "zelresponse.cpp")


class Service:
    def __init__(self, binary, work, cores, cpus, targets):
        self.folder = tempfile.mkdtemp(prefix="service-", dir=work)
        users = os.path.join(self.folder, "users")
        line = subprocess.run([binary, "--hash-password", "bench", "--iterations", "100000"],
                              input=PASSWORD + "\n", stdout=subprocess.PIPE, text=True, check=True).stdout
        with open(users, "w") as out:
            out.write(line)
        os.chmod(users, 0o600)
        port_file = os.path.join(self.folder, "port")
        self.process = subprocess.Popen(
            ["taskset", "-c", cores, binary, "--users", users, "--port", "0", "--port-file", port_file,
             "--work-dir", os.path.join(self.folder, "work"), "--build-cpus", str(cpus),
             "--no-compile-cache", "--targets", targets, "--build-timeout", "3600"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(600):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as port:
            self.url = "http://127.0.0.1:%s" % port.read().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=120)


def targets_file(work, cmake_options):
    configure = ["cmake", "-S", "{src}", "-B", "{build}", "-DCMAKE_BUILD_TYPE=Release",
                 "-DCMAKE_INSTALL_PREFIX={stage}"] + cmake_options
    path = os.path.join(work, "targets-%d.json" % len(cmake_options))
    with open(path, "w") as out:
        json.dump({"targets": [{"os": "linux", "title": "Linux", "qt": ["5.15"], "configure": configure,
                                "build": ["cmake", "--build", "{build}", "--parallel", "{cpus}"],
                                "install": ["cmake", "--install", "{build}", "--prefix", "{stage}"]}]}, out)
    return path, configure


def remote(zel, service, project, work, cores, password_file, clean=False):
    builds = os.path.join(work, "downloads")
    argv = ["taskset", "-c", cores, zel, "build", project, "--service", service.url, "--portal",
            service.url + "/sso", "--user", "bench", "--password-file", password_file, "--builds", builds,
            "--force", "--json-events", "--build-timeout", "3600"]
    if clean:
        argv.append("--clean")
    # Standard error into a file: whatever zel writes there never fills a pipe
    # that nobody reads while the events are read.
    with tempfile.TemporaryFile(mode="w+") as errors:
        start = time.monotonic()
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors, text=True)
        events = []
        for line in process.stdout:
            events.append((time.monotonic() - start, json.loads(line)))
        if process.wait() != 0:
            errors.seek(0)
            sys.exit("failed: %s\n%s" % (" ".join(argv), errors.read()[-4000:]))
        elapsed = time.monotonic() - start
    outcome = events[-1][1]
    return elapsed, outcome.get("sent", {}).get("bytes", 0), phases(events, elapsed)


def phases(events, elapsed):
    """Seconds from zel's start to each of its steps, to the service's word that
    the build began and that it ended, and to zel's exit."""
    moments = {}
    for moment, event in events:
        if event["event"] == "step":
            moments.setdefault(event["step"], moment)
        elif event["event"] == "started":
            moments.setdefault("build queued", moment)
        elif event["event"] == "status" and re.search(r": (finished|failed)", event.get("text", "")):
            moments.setdefault("build ended", moment)
    moments["exit"] = elapsed
    return moments


def local_steps(project, build, stage, configure, cores, cpus):
    steps = [[part.replace("{src}", project).replace("{build}", build).replace("{stage}", stage)
              for part in configure],
             ["cmake", "--build", build, "--parallel", str(cpus)],
             ["cmake", "--install", build, "--prefix", stage]]
    start = time.monotonic()
    for step in steps:
        timed(["taskset", "-c", cores] + step)
    return time.monotonic() - start


def touch_one_line(path, round_number):
    with open(path, "a") as source:
        source.write("// edit %d\n" % round_number)


def measure(name, goal, project, edited, configure, args, service, work, password_file):
    cpus = len(expand_cores(args.cores))
    local_build = os.path.join(work, name + "-local-build")
    local_stage = os.path.join(work, name + "-local-stage")
    shutil.rmtree(os.path.join(project, ".zel"), ignore_errors=True)
    remote_cold, full_bytes, _ = remote(args.zel, service, project, work, args.cores, password_file)
    local_cold = local_steps(project, local_build, local_stage, configure, args.cores, cpus)
    remote_times, local_times, sent, moments = [], [], [], []
    for round_number in range(args.rounds):
        touch_one_line(edited, round_number)
        elapsed, sent_bytes, round_moments = remote(args.zel, service, project, work, args.cores, password_file)
        remote_times.append(elapsed)
        sent.append(sent_bytes)
        moments.append(round_moments)
        shutil.rmtree(local_stage, ignore_errors=True)
        local_times.append(local_steps(project, local_build, local_stage, configure, args.cores, cpus))
    median_round = sorted(range(args.rounds), key=lambda i: remote_times[i])[args.rounds // 2]
    return {"name": name, "goal": SHAPED_GOAL if args.shape else goal, "phases": moments[median_round],
            "remote_cold": remote_cold, "local_cold": local_cold, "full_bytes": full_bytes,
            "remote_edit": statistics.median(remote_times), "local_edit": statistics.median(local_times),
            "sent": statistics.median(sent)}


def expand_cores(text):
    cores = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.extend(range(int(first), int(last or first) + 1))
    return cores


def human(size):
    return "%.1f KiB" % (size / 1024) if size < 1024 * 1024 else "%.1f MiB" % (size / 1024 / 1024)


def markers(args):
    name = "editloop" + ("-" + args.shape if args.shape else "")
    return "<!-- %s: start -->" % name, "<!-- %s: end -->" % name


def table(rows, args):
    start, end = markers(args)
    link = ("loopback shaped to %s (`tc tbf` in a network namespace of its own)" % args.shape
            if args.shape else "loopback")
    lines = [start, "## The edit loop%s (bench/editloop.py)" % (" over " + args.shape if args.shape else ""), "",
             "`zel build` against `zel-buildd` on %s (sandboxed steps, no compile cache) and the "
             "same three steps locally in a warm build folder, both pinned to cores %s (`taskset`); "
             "medians of %d one-line changes in one source file. %s" % (link, args.cores, args.rounds, args.note),
             "",
             "| project | cold: remote / local | one line changed: remote / local | sent for the change "
             "(of the whole archive) |",
             "|---|---|---|---|"]
    for row in rows:
        lines.append("| %s | %.1f s / %.1f s (%.2f) | %.2f s / %.2f s (%.1f×; goal %.1f×) | %s of %s (%.1f%%) |" % (
            row["name"], row["remote_cold"], row["local_cold"], row["remote_cold"] / row["local_cold"],
            row["remote_edit"], row["local_edit"], row["remote_edit"] / row["local_edit"], row["goal"],
            human(row["sent"]), human(row["full_bytes"]), 100.0 * row["sent"] / max(1, row["full_bytes"])))
    lines += ["", "Goals: a cold build at most %.1f× local, the bytes sent for a change at most %.0f%% of the "
              "whole archive, the one-line rebuild at most the goal in its cell (%s)." % (
                  COLD_GOAL, SENT_GOAL_PERCENT,
                  "over this link" if args.shape else "%.1f× for a local rebuild of about a second, %.1f× "
                  "for one of about 0.1 s" % (GOAL_ONE_SECOND, GOAL_TENTH_OF_A_SECOND)),
              "", "Where the median one-line rebuild's time went: seconds from zel's start to each of its "
              "steps, to the service's word that the build began (upload and unpack done) and ended (the "
              "three sandboxed steps and the stage's packing done, and the status answered), and to zel's "
              "exit (the download and the unpack of the binaries in between).", "",
              "| project | " + " | ".join(PHASES) + " |", "|---|" + "---|" * len(PHASES)]
    for row in rows:
        lines.append("| %s | %s |" % (row["name"], " | ".join(
            "%.3f" % row["phases"][phase] if phase in row["phases"] else "-" for phase in PHASES)))
    lines += ["", end]
    return "\n".join(lines) + "\n"


def write_section(path, section, args):
    text = open(path).read() if os.path.exists(path) else ""
    start, end = markers(args)
    pattern = re.compile(re.escape(start) + ".*?" + re.escape(end) + "\n?", re.S)
    text = pattern.sub("", text).rstrip("\n")
    with open(path, "w") as out:
        out.write((text + "\n\n" if text else "") + section)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zel", required=True)
    parser.add_argument("--zel-buildd", required=True)
    parser.add_argument("--top", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--work", required=True)
    parser.add_argument("--cores", default="0-3")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=500)
    parser.add_argument("--tiny-files", type=int, default=4)
    parser.add_argument("--note", default="")
    parser.add_argument("--results", required=True)
    parser.add_argument("--shape", default="", help="a rate such as 50mbit: run in a network namespace "
                        "whose loopback passes no more")
    parser.add_argument("--shaped", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.shape and not args.shaped:
        command = SHAPING % args.shape + " && exec " + " ".join(
            "'%s'" % part.replace("'", "'\\''") for part in [sys.executable] + sys.argv + ["--shaped"])
        sys.exit(subprocess.call(["unshare", "--net", "sh", "-c", command]))

    password_file = os.path.join(args.work, "password")
    with open(password_file, "w") as out:
        out.write(PASSWORD + "\n")
    library_options = ["-DZELAPI_BUILD_TESTS=OFF", "-DZELAPI_BUILD_TOOLS=OFF", "-DZELAPI_BUILD_DOCS=OFF"]
    rows = []
    for name, goal, options, make in (
            ("generated, %d C++ files" % args.files, GOAL_ONE_SECOND, [],
             lambda folder: generated_project(folder, args.files)),
            ("the library's own project", GOAL_ONE_SECOND, library_options,
             lambda folder: library_project(args.top, folder)),
            ("generated program, %d tiny C++ files" % args.tiny_files, GOAL_TENTH_OF_A_SECOND, [],
             lambda folder: generated_project(folder, args.tiny_files, TINY_UNIT, UNITS_IN_PROGRAM))):
        project = os.path.join(args.work, "project-%d" % len(rows))
        edited = make(project)
        targets, configure = targets_file(args.work, options)
        service = Service(args.zel_buildd, args.work, args.cores, len(expand_cores(args.cores)), targets)
        try:
            rows.append(measure(name, goal, project, edited, configure, args, service, args.work, password_file))
        finally:
            service.stop()
        print(rows[-1], flush=True)
    section = table(rows, args)
    print(section)
    write_section(args.results, section, args)


if __name__ == "__main__":
    main()
