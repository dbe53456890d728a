"""What the server's load benchmark and soak share: the owner's commands, `serve` on a port the
system picks, the open-files limit, and a throw-away PostgreSQL cluster."""

import os
import resource
import subprocess
import time

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(PROJECT, "build", "marlune-server")
CLUSTER = os.path.join(PROJECT, "tests", "support", "postgres_cluster.sh")
START_LIMIT = 30  # seconds for a server to start listening


def server_command(url, *words):
    """Runs `marlune-server --database URL WORDS...`; gives what it printed."""
    finished = subprocess.run([SERVER, "--database", url] + list(words), capture_output=True,
                              text=True, timeout=120)
    if finished.returncode != 0:
        raise SystemExit("marlune-server %s: %s" % (" ".join(words[:2]), finished.stderr.strip()))
    return finished.stdout


def raise_open_file_limit():
    """Every connection is a descriptor: the soft limit up to the hard one."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_server(url, directory, options=()):
    """`serve` with `options` on a port the system picks, its log in `directory`; gives the
    process and its port."""
    log = open(os.path.join(directory, "serve.log"), "w+")
    server = subprocess.Popen(
        [SERVER, "--database", url, "serve", "--listen", "127.0.0.1:0", "--catalogue-dir",
         directory] + list(options), stdout=log, stderr=log, preexec_fn=raise_open_file_limit)
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline and server.poll() is None:
        log.seek(0)
        for line in log:
            if "listening on http://" in line:
                return server, int(line.rsplit(":", 1)[1])
        time.sleep(0.1)
    server.kill()
    raise SystemExit("marlune-server did not start:\n" + open(log.name).read())


def start_postgres(directory):
    """A throw-away cluster in `directory` (made here): (its URL, None), or (None, why not)."""
    if not os.path.exists(CLUSTER):
        return None, "no cluster helper in this tree"
    os.makedirs(directory)
    started = subprocess.run([CLUSTER, "start", directory], capture_output=True, text=True,
                             timeout=120)
    if started.returncode != 0:
        return None, "the cluster did not start: " + started.stderr.strip()
    return started.stdout.strip().splitlines()[-1], None


def stop_postgres(directory):
    subprocess.run([CLUSTER, "stop", directory], capture_output=True, timeout=60)
