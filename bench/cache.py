#!/usr/bin/env python3
"""The compile cache's goal: the second build of an unchanged real project costs at most
0.2 of the first.

The project is GoogleTest 1.12 as Debian ships its sources in /usr/src/googletest
(packages googletest / libgtest-dev): gtest, gtest_main, gmock and gmock_main, built with
the service's built-in CMake target. The script starts zel-buildd from a build folder with
a throw-away user, uploads the same archive twice as that user (the second upload lands in
a new project folder, so only the compile cache can help it) and times each build from
the upload's reply to the status "finished", as a client sees it. With --runner slurm the
builds run on the tests' throw-away cluster (zel-slurm-cluster).

    python3 bench/cache.py --build build [--runner local|slurm] [--cpus N] [--rounds N]

Needs ccache, and for --runner slurm the Slurm packages (./run tests installs both).
"""

import argparse
import http.client
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile

GOAL = 0.2
PROJECT = "/usr/src/googletest"
PASSWORD = "bench password"


def zip_project(folder):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as archive:
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                path = os.path.join(root, name)
                archive.write(path, os.path.relpath(path, os.path.dirname(folder)))
    return data.getvalue()


class Client:
    def __init__(self, port):
        self.port = port
        self.session = None

    def request(self, method, path, cookie=None, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        all_headers = dict(headers or {})
        if cookie:
            all_headers["Cookie"] = cookie
        connection.request(method, path, body=body, headers=all_headers)
        reply = connection.getresponse()
        payload = reply.read()
        cookies = {}
        for name, value in reply.getheaders():
            if name.lower() == "set-cookie":
                pair = value.split(";")[0]
                key, _, text = pair.partition("=")
                cookies[key] = text
        connection.close()
        return reply.status, payload, cookies

    def sign_in(self, user):
        _, page, cookies = self.request("GET", "/sso/login")
        ticket = re.search(rb'name="lt" value="(LT-[0-9a-f]+)"', page).group(1).decode()
        query = urllib.parse.urlencode({"lt": ticket, "username": user, "password": PASSWORD})
        _, _, sso = self.request("GET", "/sso/auth?" + query, "ZELPORTAL=" + cookies["ZELPORTAL"])
        _, _, session = self.request("GET", "/signin", "ZELSSO=" + sso["ZELSSO"])
        self.session = "ZELSESSION=" + session["ZELSESSION"]

    def build(self, archive):
        """Seconds from the accepted upload to the end of its build, and the final status."""
        status, reply, _ = self.request(
            "POST", "/upload?pSet%5Bos%5D=linux&pSet%5Bqt%5D=5.15", self.session, archive,
            {"Content-Type": "application/zip",
             "Content-Disposition": "attachment; filename=googletest.zip"})
        if status != 200:
            sys.exit("upload refused: %d %s" % (status, reply[:200]))
        started = time.monotonic()
        project = json.loads(reply)["project"]
        while True:
            _, reply, _ = self.request("GET", "/status?project=" + project, self.session)
            result = json.loads(reply)["results"][0]
            if result["status"] not in ("queued", "building"):
                return time.monotonic() - started, result
            time.sleep(0.05)


def start_cluster(build, folder):
    output = open(os.path.join(folder, "cluster.out"), "w+")
    cluster = subprocess.Popen([os.path.join(build, "tests/support/zel-slurm-cluster")],
                               stdout=output, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        output.seek(0)
        found = re.search(r"^SLURM_CONF=(.*)$", output.read(), re.M)
        if found:
            return cluster, found.group(1)
        if cluster.poll() is not None:
            break
        time.sleep(0.05)
    output.seek(0)
    sys.exit("the Slurm cluster did not start:\n" + output.read())


def start_service(build, folder, runner, cpus, environment):
    binary = os.path.join(build, "tools/zel-buildd/zel-buildd")
    users = os.path.join(folder, "users")
    line = subprocess.run([binary, "--hash-password", "bench", "--iterations", "100000"],
                          input=PASSWORD + "\n", capture_output=True, text=True, check=True)
    with open(users, "w") as file:
        file.write(line.stdout)
    os.chmod(users, 0o600)
    port_file = os.path.join(folder, "port")
    arguments = [binary, "--users", users, "--port", "0", "--port-file", port_file,
                 "--work-dir", os.path.join(folder, "work"), "--runner", runner,
                 "--build-cpus", str(cpus), "--build-memory", "2048"]
    service = subprocess.Popen(arguments, env=environment, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(folder, "service.log"), "w"))
    deadline = time.monotonic() + 60
    while not os.path.exists(port_file):
        if service.poll() is not None or time.monotonic() > deadline:
            sys.exit("zel-buildd did not start:\n" + open(os.path.join(folder, "service.log")).read())
        time.sleep(0.05)
    return service, int(open(port_file).read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="the CMake build folder")
    parser.add_argument("--runner", default="local", choices=("local", "slurm"))
    parser.add_argument("--cpus", type=int, default=2, help="--build-cpus of the service")
    parser.add_argument("--rounds", type=int, default=3,
                        help="pairs of builds, each pair with an empty cache")
    options = parser.parse_args()
    if not os.path.isfile(os.path.join(PROJECT, "CMakeLists.txt")):
        sys.exit(PROJECT + " is missing: apt-get install googletest")
    if not shutil.which("ccache"):
        sys.exit("ccache is missing: apt-get install ccache")
    build = os.path.abspath(options.build)
    archive = zip_project(PROJECT)

    ratios = []
    for round_number in range(options.rounds):
        folder = tempfile.mkdtemp(prefix="zel-bench-cache.")
        environment = dict(os.environ)
        cluster = None
        try:
            if options.runner == "slurm":
                cluster, environment["SLURM_CONF"] = start_cluster(build, folder)
            service, port = start_service(build, folder, options.runner, options.cpus,
                                          environment)
            try:
                client = Client(port)
                client.sign_in("bench")
                first, result = client.build(archive)
                if result["status"] != "finished":
                    sys.exit("the first build failed:\n" + result["log"][-3000:])
                second, result = client.build(archive)
                if result["status"] != "finished":
                    sys.exit("the second build failed:\n" + result["log"][-3000:])
            finally:
                service.terminate()
                service.wait()
        finally:
            if cluster:
                cluster.terminate()
                cluster.wait()
            shutil.rmtree(folder, ignore_errors=True)
        ratios.append(second / first)
        print("round %d: first build %.2f s, second %.2f s, ratio %.3f"
              % (round_number + 1, first, second, second / first), flush=True)

    ratios.sort()
    median = ratios[len(ratios) // 2]
    verdict = "reached" if median <= GOAL else "NOT reached"
    print("googletest (%s runner, %d CPUs per build): second build / first build, median of %d: "
          "%.3f (goal at most %.1f: %s)"
          % (options.runner, options.cpus, len(ratios), median, GOAL, verdict))
    return 0 if median <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
