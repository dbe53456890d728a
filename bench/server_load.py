#!/usr/bin/python3
"""The server's load benchmark: marlune-server under many simulated phones, measured in one run.

  bench/server_load.sh [--seconds 10] [--phones 1000,10000] [--songs 20000]

Runs inside tests/sandbox.sh (a network namespace with loopback alone), started by
bench/server_load.sh. For each store (SQLite, and PostgreSQL when this marlune-server has it and
PostgreSQL is installed) it adds as many users as the largest step has phones, imports a
catalogue of --songs songs, starts `serve` with the per-address and per-key limits off (all the
load comes from one address) and runs the load generator (build/bench/server_load_client) for
each number of phones, with each phone keeping its connection alive and, as the phone's service
does, with a new connection for every request. Each step: every phone asks /verifykey for a
code with its own key and reports with it, for --seconds seconds after a ramp and a warm-up.
Figures: verify+report pairs a second, p50/p99 latency of each request kind, refusals and
failures, the server's peak resident memory (VmHWM, reset before each step) and its CPU.
Beside them: the same load against the stand-in server of demo/ (the ratio), and the download
of music.db from marlune-server against nginx serving the same file (the limit).
"""

import argparse
import concurrent.futures
import csv
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

from server_common import (PROJECT, START_LIMIT, raise_open_file_limit, server_command,
                           start_postgres, start_server, stop_postgres)

sys.path.insert(0, os.path.join(PROJECT, "demo"))

import status_server  # noqa: E402  (the stand-in server the figures are compared with)

CLIENT = os.path.join(PROJECT, "build", "bench", "server_load_client")
# All the load comes from one address: the per-address and per-key limits are off.
UNLIMITED = ("--address-rate", "0", "--key-rate", "0")
WORK = "/tmp/server-load"
CATALOGUE_PATH = "/assets/marlune/music.db"
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
USER_ADDERS = 6  # `user add` processes at once
GENERATOR_THREADS = 4
WARM_UP_SECONDS = 2
READERS = 32  # connections downloading music.db at once


def main():
    options = parse_options()
    if os.environ.get("MARLUNE_SANDBOX") != "1":
        raise SystemExit("run bench/server_load.sh, which runs this in the test sandbox")
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    catalogue_csv = write_catalogue_csv(os.path.join(WORK, "catalogue.csv"), options.songs)
    users = max(options.phones)
    steps, downloads, notes = [], [], []

    sqlite_url = "sqlite:" + os.path.join(WORK, "server.db")
    steps += measure_store("SQLite", sqlite_url, catalogue_csv, users, options, downloads)
    cluster = os.path.join(WORK, "cluster")
    postgres_url, why_not = start_postgres(cluster)
    if postgres_url:
        try:
            steps += measure_store("PostgreSQL", postgres_url, catalogue_csv, users, options, None)
        finally:
            stop_postgres(cluster)
    else:
        notes.append("PostgreSQL: skipped, " + why_not)
    steps += measure_stand_in(options)
    downloads.append(measure_nginx(os.path.join(WORK, "published.db"), options))
    report(steps, downloads, notes, options)


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--phones", default="1000,10000",
                        type=lambda text: [int(n) for n in text.split(",")])
    parser.add_argument("--songs", type=int, default=20000)
    return parser.parse_args()


def write_catalogue_csv(path, songs):
    """A catalogue shaped like a real one: one song in ten without an album, distinct names,
    videoids of eleven characters."""
    rng = random.Random(18)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["title", "artist", "album", "name", "videoid"])
        for n in range(1, songs + 1):
            artist = "Artist %04d" % (n // 9)
            writer.writerow(["Title of song %05d" % n, artist,
                             "" if n % 10 == 0 else "Album %04d" % (n // 12),
                             "Song %05d by %s" % (n, artist),
                             "".join(rng.choice(alphabet) for _ in range(11))])
    return path


def add_users(url, count):
    """`count` users added through the command line; gives their keys in order. The first alone,
    so that one process makes the store."""
    def add(number):
        return server_command(url, "user", "add", "phone%05d" % number).strip()
    first = add(0)
    with concurrent.futures.ThreadPoolExecutor(USER_ADDERS) as pool:
        return [first] + list(pool.map(add, range(1, count)))


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def reset_peak_memory(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as out:
        out.write("5\n")


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def run_generator(port, options, phones, connection=None, keys=None, download=None):
    command = [CLIENT, "--port", str(port), "--phones", str(phones), "--seconds",
               str(options.seconds), "--ramp-seconds", str(max(0.2, phones / 10000)),
               "--warm-up-seconds", str(WARM_UP_SECONDS), "--threads", str(GENERATOR_THREADS)]
    if download:
        command += ["--download", download]
    else:
        command += ["--keys", keys, "--connection", connection]
    finished = subprocess.run(command, capture_output=True, text=True, check=True,
                              timeout=options.seconds + WARM_UP_SECONDS + 60,
                              preexec_fn=raise_open_file_limit)
    return json.loads(finished.stdout)


def measured(label, pid, run):
    """One step: `run` gives the generator's figures; adds the server's peak and CPU."""
    reset_peak_memory(pid)
    started, cpu, overflows = time.monotonic(), cpu_seconds(pid), listen_overflows()
    figures = run()
    figures["server_cpu"] = (cpu_seconds(pid) - cpu) / (time.monotonic() - started)
    figures["server_peak_kb"] = status_kb(pid, "VmHWM")
    figures["listen_overflows"] = listen_overflows() - overflows
    figures["label"] = label
    print("  %s: %s" % (label, summary(figures)), flush=True)
    if figures["failures"] or figures["listen_overflows"]:
        print("    failures: %s; connections dropped by a full accept queue: %d" % (
            figures["failures"], figures["listen_overflows"]), flush=True)
    return figures


def listen_overflows():
    """How often a full accept queue dropped a connection, in this network namespace."""
    with open("/proc/net/netstat") as netstat:
        lines = [line.split() for line in netstat if line.startswith("TcpExt:")]
    return int(lines[1][lines[0].index("ListenOverflows")])


def measure_store(store, url, catalogue_csv, users, options, downloads):
    directory = os.path.join(WORK, store.lower())
    os.makedirs(directory)
    started = time.monotonic()
    keys = add_users(url, users)
    print("%s: %d users added in %.1f s" % (store, users, time.monotonic() - started), flush=True)
    server_command(url, "catalogue", "import", catalogue_csv)
    keys_file = os.path.join(directory, "keys.txt")
    with open(keys_file, "w") as out:
        out.write("\n".join(keys) + "\n")
    server, port = start_server(url, directory, UNLIMITED)
    steps = []
    try:
        for phones in options.phones:
            for connection in ("keep-alive", "new"):
                label = "%s, %d phones, %s" % (store, phones, connection_name(connection))
                steps.append(measured(label, server.pid, lambda: run_generator(
                    port, options, phones, connection, keys_file)))
        if downloads is not None:
            published = os.path.join(WORK, "published.db")
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, CATALOGUE_PATH)) as got:
                open(published, "wb").write(got.read())
            downloads.append(measured("marlune-server (%s), %d readers" % (store, READERS),
                                      server.pid, lambda: run_generator(
                                          port, options, READERS, download=CATALOGUE_PATH)))
            downloads[-1]["file_bytes"] = os.path.getsize(published)
        if server.poll() is not None:
            raise SystemExit("marlune-server ended during the load")
    finally:
        stop(server)
    return steps


def connection_name(connection):
    return "kept alive" if connection == "keep-alive" else "new connection a request"


def measure_stand_in(options):
    """The stand-in of demo/ (single-threaded, one connection at a time) under the same phones,
    with a new connection for every request: kept alive, one phone would hold it alone."""
    directory = os.path.join(WORK, "stand-in")
    os.makedirs(directory)
    keys_file = os.path.join(directory, "keys.txt")
    with open(keys_file, "w") as out:
        out.write("".join("stand-in-key-%05d\n" % n for n in range(max(options.phones))))
    # Its own start() lets it print the traceback of every connection a phone left: not here.
    port_file = os.path.join(directory, "port")
    server = subprocess.Popen([sys.executable, status_server.__file__, port_file],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port = int(wait_for_file(port_file, server))
    steps = []
    try:
        for phones in options.phones:
            label = "stand-in, %d phones, %s" % (phones, connection_name("new"))
            steps.append(measured(label, server.pid, lambda: run_generator(
                port, options, phones, "new", keys_file)))
    finally:
        server.kill()
        server.wait()
    return steps


NGINX_CONF = """worker_processes %(workers)d;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(dir)s/tmp; proxy_temp_path %(dir)s/tmp; fastcgi_temp_path %(dir)s/tmp;
  uwsgi_temp_path %(dir)s/tmp; scgi_temp_path %(dir)s/tmp;
  sendfile on;
  keepalive_requests 100000;
  default_type application/vnd.sqlite3;
  server { listen 127.0.0.1:%(port)d; root %(dir)s/root; }
}
"""


def measure_nginx(published, options):
    """nginx serving the very music.db that marlune-server published, as the limit. Its workers
    as many as the server's network threads; as root it runs mapped to an unprivileged user."""
    directory = os.path.join(WORK, "nginx")
    os.makedirs(os.path.join(directory, "root", "assets", "marlune"))
    os.makedirs(os.path.join(directory, "tmp"))
    shutil.copy(published, os.path.join(directory, "root") + CATALOGUE_PATH)
    port = free_port()
    with open(os.path.join(directory, "nginx.conf"), "w") as out:
        out.write(NGINX_CONF % {"dir": directory, "port": port, "workers": 2})
    prefix = ["unshare", "--map-user=65534", "--map-group=65534", "--"] if os.getuid() == 0 else []
    nginx = subprocess.Popen(prefix + ["nginx", "-p", directory, "-c",
                                       os.path.join(directory, "nginx.conf"), "-g", "daemon off;"])
    try:
        url = "http://127.0.0.1:%d%s" % (port, CATALOGUE_PATH)
        body = wait_for_body(url, nginx)
        if hashlib.sha256(body).digest() != hashlib.sha256(open(published, "rb").read()).digest():
            raise SystemExit("nginx does not serve the published music.db")
        figures = measured("nginx, %d readers" % READERS, nginx.pid, lambda: run_generator(
            port, options, READERS, download=CATALOGUE_PATH))
        figures["note"] = "peak and CPU of nginx's master only; 2 workers serve"
        return figures
    finally:
        nginx.terminate()
        nginx.wait(timeout=20)


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_file(path, process):
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return open(path).read().strip()
        if process.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit("the stand-in server did not start")


def wait_for_body(url, process):
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit("nginx ended")
        try:
            with urllib.request.urlopen(url, timeout=5) as got:
                return got.read()
        except OSError:
            time.sleep(0.1)
    raise SystemExit("nginx did not answer")


def summary(figures):
    if figures["downloads"]:
        return "%.0f downloads/s, %.0f MB/s, p50 %.2f ms, p99 %.2f ms" % (
            figures["downloads_per_second"], figures["megabytes_per_second"],
            figures["download"]["p50_ms"], figures["download"]["p99_ms"])
    return ("%.0f pairs/s; verify p50 %.2f ms p99 %.2f ms; report p50 %.2f ms p99 %.2f ms; "
            "refused %d+%d, failed %d+%d; peak %.1f MiB; server CPU %.2f cores" % (
                figures["pairs_per_second"], figures["verify"]["p50_ms"],
                figures["verify"]["p99_ms"], figures["report"]["p50_ms"],
                figures["report"]["p99_ms"], figures["verify_refused"],
                figures["report_refused"], figures["failed_connections"],
                figures["failed_exchanges"], figures["server_peak_kb"] / 1024,
                figures["server_cpu"]))


def report(steps, downloads, notes, options):
    print("\n== marlune-server under load: %g s measured a step, after a ramp and %d s warm-up"
          % (options.seconds, WARM_UP_SECONDS))
    print("%-52s %9s %17s %17s %9s %7s %6s" % ("step", "pairs/s", "verify p50/p99 ms",
                                               "report p50/p99 ms", "peak MiB", "refused",
                                               "failed"))
    for step in steps:
        print("%-52s %9.0f %8.2f/%8.2f %8.2f/%8.2f %9.1f %7d %6d" % (
            step["label"], step["pairs_per_second"], step["verify"]["p50_ms"],
            step["verify"]["p99_ms"], step["report"]["p50_ms"], step["report"]["p99_ms"],
            step["server_peak_kb"] / 1024, step["verify_refused"] + step["report_refused"],
            step["failed_connections"] + step["failed_exchanges"]))
    stand_in = {s["phones"]: s for s in steps if s["label"].startswith("stand-in")}
    for step in steps:
        other = stand_in.get(step["phones"])
        store = step["label"].split(",")[0]
        if (store != "stand-in" and step["connection"] == "new" and other
                and other["pairs_per_second"] > 0):
            print("ratio, %d phones, new connection a request: marlune-server (%s) %.2f x "
                  "the stand-in's pairs/s" % (step["phones"], store,
                                              step["pairs_per_second"] / other["pairs_per_second"]))
    print("\n== music.db (%d songs, %d bytes) to %d readers" % (
        options.songs, downloads[0].get("file_bytes", 0), READERS))
    for download in downloads:
        print("%-40s %s" % (download["label"], summary(download)))
    if len(downloads) == 2 and downloads[1]["megabytes_per_second"] > 0:
        print("marlune-server's download: %.2f of nginx's throughput" % (
            downloads[0]["megabytes_per_second"] / downloads[1]["megabytes_per_second"]))
    for note in notes:
        print(note)
    print("generator CPU: " + ", ".join("%.1f s" % s["generator_cpu_seconds"]
                                       for s in steps + downloads)
          + " (%d threads; about %g s a step)" % (GENERATOR_THREADS,
                                                  options.seconds + WARM_UP_SECONDS + 1))
    with open(os.path.join(PROJECT, "build", "server_load.json"), "w") as out:
        json.dump({"steps": steps, "downloads": downloads, "notes": notes}, out, indent=1)


if __name__ == "__main__":
    main()
