#!/usr/bin/python3
"""The server's soak: marlune-server with its own bounds, for a fixed time, under clients that
stall, drop and send junk, beside well-behaved phones.

  bench/server_soak.sh [--seconds 90] [--stores sqlite,postgresql]

Runs inside tests/sandbox.sh (loopback alone), started by bench/server_soak.sh. For each store
`serve` runs with its default settings (time-outs, bounds, rate limits on); every client comes
from an address of its own in 127.0.0.0/8, as phones do. Mixed together:
- phones: each with its own key and address, a verification then a report on a new
  connection each, a few times a minute (under the rate limits), each report's song unique;
- stallers: headers sent a byte a second, bodies that never finish, connections that say
  nothing, readers of music.db that never read;
- droppers: half a request, then a close or a reset;
- junk: random bytes, oversized headers and bodies, malformed JSON and wrong types, unknown
  keys, made-up codes, and codes used twice (after one good report).
It samples the server's resident memory and descriptors each second, and at the end checks:
the server still runs and answers; resident memory flat (after a warm-up, the last quarter's
peak within 10% or 4 MiB of the first quarter's); every report a phone had 200 for is in the
store (each user's history holds exactly the songs that were accepted) and the accepted-report
counter agrees; no code was accepted twice; no junk got a 2xx or a 5xx; stallers were dropped
within the request time-out. Exit status 1 when a check fails.
"""

import argparse
import asyncio
import json
import os
import random
import socket
import struct
import subprocess
import sys
import time
import urllib.request

from server_common import (PROJECT, raise_open_file_limit, server_command, start_postgres,
                           start_server, stop_postgres)

WORK = "/tmp/server-soak"

PHONES = 40
PHONE_PAUSE = (1.5, 3.0)  # seconds between a phone's reports: under 30 a minute per key
REUSERS = 5  # users whose codes are tried twice
REQUEST_TIMEOUT = 10  # serve's default: a request must arrive whole within this
WARM_UP = 10  # seconds before memory is sampled for the comparison
FLAT_SLACK_KB = 4 * 1024
FLAT_RATIO = 1.10
OPERATION_TIMEOUT = 30  # no client waits longer for the server in one step
CLIENTS = {  # kind: how many run at once
    "slow headers": 150, "unfinished body": 150, "silent": 150, "never reads": 10,
    "drop": 10, "reset": 10, "random bytes": 10, "huge header": 5, "huge body": 5,
    "bad json": 10, "unknown key": 5, "made-up code": 10,
}


class Soak:
    """What the clients saw: the phones' accepted songs, and each kind's answers."""

    def __init__(self, port, seconds):
        self.port = port
        self.deadline = time.monotonic() + seconds
        self.accepted = {}  # user -> songs answered 200
        self.uncertain = 0  # reports whose answer never came: stored or not, unknown
        self.phone_refusals = {}  # "verify 429" -> count
        self.statuses = {}  # kind -> {status: count}
        self.held = {}  # stall kind -> longest the server kept it
        self.held_to_end = {}
        self.codes_reused = 0
        self.next_address = 0

    def running(self):
        return time.monotonic() < self.deadline

    def count(self, kind, status):
        tally = self.statuses.setdefault(kind, {})
        tally[str(status)] = tally.get(str(status), 0) + 1


def random_address():
    return "127.%d.%d.%d" % (random.randint(2, 254), random.randint(0, 255), random.randint(1, 254))


async def connect(soak, address):
    return await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", soak.port, local_addr=(address, 0)),
        OPERATION_TIMEOUT)


async def read_answer(reader):
    """(status, body) of one answer, or (None, b"") when the connection closed without one."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    return status, await reader.readexactly(length)


async def exchange(soak, address, data):
    """Sends `data` on a new connection and reads one answer; (None, b"") when there is none."""
    writer = None
    try:
        reader, writer = await connect(soak, address)
        writer.write(data)
        await writer.drain()
        return await asyncio.wait_for(read_answer(reader), OPERATION_TIMEOUT)
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, asyncio.LimitOverrunError,
            ValueError, IndexError):
        return None, b""
    finally:
        if writer:
            writer.close()


def post(path, body, extra_headers=""):
    payload = body if isinstance(body, bytes) else body.encode()
    return (("POST %s HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n"
             "Content-Length: %d\r\nConnection: close\r\n%s\r\n" % (path, len(payload), extra_headers))
            .encode() + payload)


def report_body(code, song):
    return json.dumps({"music": song, "time": str(int(time.time())), "videoid": "soakvideo01",
                       "verificationcode": code, "resetstatus": "false"})


async def verify(soak, address, key):
    status, body = await exchange(soak, address, post("/verifykey", json.dumps({"key": key + "\n"})))
    return status, body.decode("latin-1")


async def phone(soak, user, key, address):
    soak.accepted[user] = []
    song = 0
    while soak.running():
        status, code = await verify(soak, address, key)
        if status == 200 and len(code) == 64:
            song += 1
            title = "Soak song of %s #%d" % (user, song)
            answered, _ = await exchange(soak, address, post("/musicstatus.html",
                                                             report_body(code, title)))
            if answered == 200:
                soak.accepted[user].append(title)
            elif answered is None:
                soak.uncertain += 1
            else:
                note_refusal(soak, "report %s" % answered)
        else:
            note_refusal(soak, "verify %s" % status)
        await asyncio.sleep(random.uniform(*PHONE_PAUSE))


def note_refusal(soak, what):
    soak.phone_refusals[what] = soak.phone_refusals.get(what, 0) + 1


async def reuser(soak, user, key, address):
    """A user whose every code is sent twice: the first report stored, the second refused."""
    soak.accepted[user] = []
    song = 0
    while soak.running():
        status, code = await verify(soak, address, key)
        if status == 200:
            song += 1
            title = "Soak song of %s #%d" % (user, song)
            first, _ = await exchange(soak, address, post("/musicstatus.html", report_body(code, title)))
            if first == 200:
                soak.accepted[user].append(title)
            elif first is None:
                soak.uncertain += 1
            again, _ = await exchange(soak, address, post("/musicstatus.html",
                                                          report_body(code, title + " again")))
            soak.count("reused code", again)
            if again is not None and 200 <= again < 300:
                soak.codes_reused += 1
        await asyncio.sleep(random.uniform(2.5, 3.5))


async def stall(soak, kind, opening, trickle):
    """Opens a connection, sends `opening`, then `trickle` a second (if any); how long until the
    server closes it is the figure."""
    writer = None
    started = time.monotonic()
    closed_by_server = False
    try:
        reader, writer = await connect(soak, random_address())
        writer.write(opening)
        await writer.drain()
        while soak.running():
            try:
                data = await asyncio.wait_for(reader.read(65536), 1.0)
                if not data:
                    closed_by_server = True
                    break
                soak.count(kind, data.split(b" ", 2)[1].decode("latin-1", "replace")
                           if data.startswith(b"HTTP/") else "bytes")
            except asyncio.TimeoutError:
                if trickle:
                    writer.write(trickle)
                    await writer.drain()
    except (OSError, asyncio.TimeoutError):
        closed_by_server = True
    finally:
        if writer:
            writer.close()
    held = time.monotonic() - started
    if closed_by_server:
        soak.held[kind] = max(soak.held.get(kind, 0), held)
        soak.count(kind, "closed")
    else:
        soak.held_to_end[kind] = soak.held_to_end.get(kind, 0) + 1


async def never_reads(soak):
    request = b"GET /assets/marlune/music.db HTTP/1.1\r\nHost: soak\r\n\r\n" * 50
    writer = None
    try:
        _, writer = await connect(soak, random_address())
        writer.write(request)
        while soak.running():
            await asyncio.sleep(1)
    except OSError:
        pass
    finally:
        if writer:
            writer.transport.abort()
    soak.count("never reads", "held")


async def dropper(soak, reset):
    """Half a request, then a close, or a reset (SO_LINGER 0)."""
    request = post("/verifykey", json.dumps({"key": "x" * 40}))
    writer = None
    try:
        _, writer = await connect(soak, random_address())
        writer.write(request[:random.randint(1, len(request) - 1)])
        await writer.drain()
        await asyncio.sleep(random.uniform(0, 0.5))
        if reset:
            writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                       struct.pack("ii", 1, 0))
    except OSError:
        pass
    finally:
        if writer:
            writer.close()
    soak.count("reset" if reset else "drop", "sent")


def junk_request(kind):
    """A request of `kind`: what the server must refuse, with no 2xx and no 5xx."""
    if kind == "random bytes":
        return random.randbytes(random.randint(1, 4096))
    if kind == "huge header":
        return ("GET /healthz HTTP/1.1\r\nHost: soak\r\nX-Filler: %s\r\n\r\n"
                % ("a" * random.randint(9000, 40000))).encode()
    if kind == "huge body":
        return post("/musicstatus.html", b"{" + b" " * random.randint(9000, 200000) + b"}")
    if kind == "bad json":
        return post(random.choice(["/verifykey", "/musicstatus.html"]), random.choice([
            b"{", b"{\"key\": }", b"[1, 2]", b"null", b"{\"key\": 12}", b"\xff\xfe{}",
            b"{\"music\": 1, \"time\": 2, \"videoid\": 3, \"verificationcode\": 4}",
            b"{\"key\": \"" + b"k" * 5000 + b"\"}", b"{\"a\":" * 2000]))
    if kind == "unknown key":
        return post("/verifykey", json.dumps({"key": random.randbytes(24).hex()}))
    code = "".join(random.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                   for _ in range(random.choice([64, 64, 63, 10])))
    return post("/musicstatus.html", report_body(code, "made-up"))


async def junk(soak, kind):
    status, _ = await exchange(soak, random_address(), junk_request(kind))
    soak.count(kind, status)


async def keep_running(soak, kind, make):
    while soak.running():
        await make()
        if kind in ("drop", "reset", "random bytes", "huge header", "huge body", "bad json",
                    "unknown key", "made-up code"):
            await asyncio.sleep(random.uniform(0.05, 0.3))


def client_of(soak, kind):
    stalls = {"slow headers": (b"POST /verifykey HTTP/1.1\r\nHost: soak\r\n", b"X"),
              "unfinished body": (post("/verifykey", "{\"key\": \"abc\"}" + " " * 1000)[:-900], b""),
              "silent": (b"", b"")}
    if kind in stalls:
        return lambda: stall(soak, kind, *stalls[kind])
    if kind == "never reads":
        return lambda: never_reads(soak)
    if kind in ("drop", "reset"):
        return lambda: dropper(soak, kind == "reset")
    return lambda: junk(soak, kind)


async def run_clients(soak, keys):
    tasks = []
    users = sorted(keys)
    for number, user in enumerate(users[:PHONES]):
        tasks.append(phone(soak, user, keys[user], "127.1.0.%d" % (number + 1)))
    for number, user in enumerate(users[PHONES:]):
        tasks.append(reuser(soak, user, keys[user], "127.1.1.%d" % (number + 1)))
    for kind, count in CLIENTS.items():
        tasks += [keep_running(soak, kind, client_of(soak, kind)) for _ in range(count)]
    await asyncio.gather(*tasks)


def memory_sampler(pid, samples, stop):
    while not stop.is_set():
        try:
            with open("/proc/%d/status" % pid) as status:
                fields = dict(line.split(":", 1) for line in status)
            samples.append((time.monotonic(), int(fields["VmRSS"].split()[0]),
                            len(os.listdir("/proc/%d/fd" % pid))))
        except (OSError, KeyError):
            return
        stop.wait(1.0)


def get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as answer:
        return answer.status, answer.read().decode()


def stored_songs(port, user):
    _, text = get(port, "/api/history?user=%s&limit=500" % user)
    return sorted(play["music"] for play in json.loads(text)["plays"])


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def quarters(samples, started):
    """Peaks and means of resident memory in the first and the last quarter after the warm-up."""
    kept = [s for s in samples if s[0] >= started + WARM_UP]
    if len(kept) < 8:
        return None
    quarter = len(kept) // 4
    first, last = kept[:quarter], kept[-quarter:]
    return {"first_peak_kb": max(s[1] for s in first), "last_peak_kb": max(s[1] for s in last),
            "first_mean_kb": sum(s[1] for s in first) // quarter,
            "last_mean_kb": sum(s[1] for s in last) // quarter,
            "fds_first_peak": max(s[2] for s in first), "fds_last_peak": max(s[2] for s in last),
            "samples": len(kept)}


def soak_store(store, url, seconds):
    import threading

    directory = os.path.join(WORK, store.lower())
    os.makedirs(directory)
    names = ["phone%02d" % n for n in range(PHONES)] + ["reuser%d" % n for n in range(REUSERS)]
    keys = {name: server_command(url, "user", "add", name).strip() for name in names}
    catalogue = os.path.join(directory, "catalogue.csv")
    with open(catalogue, "w") as out:
        out.write("title,artist,album,name,videoid\n")
        out.writelines("Title %d,Artist %d,Album,Song %d,vid%08d\n" % (n, n, n, n)
                       for n in range(2000))
    server_command(url, "catalogue", "import", catalogue)
    server, port = start_server(url, directory)
    samples, stop = [], threading.Event()
    sampler = threading.Thread(target=memory_sampler, args=(server.pid, samples, stop))
    started = time.monotonic()
    sampler.start()
    soak = Soak(port, seconds)
    try:
        asyncio.run(run_clients(soak, keys))
    finally:
        stop.set()
        sampler.join()
    time.sleep(1)
    alive = server.poll() is None
    result = {"store": store, "seconds": seconds, "alive": alive, "memory": quarters(samples, started),
              "statuses": soak.statuses, "held_longest_s": {k: round(v, 1) for k, v in soak.held.items()},
              "held_to_end": soak.held_to_end, "phone_refusals": soak.phone_refusals,
              "uncertain_reports": soak.uncertain, "codes_reused": soak.codes_reused,
              "accepted": sum(len(songs) for songs in soak.accepted.values())}
    try:
        if alive:
            result["healthz"] = get(port, "/healthz")[0]
            lost, extra = 0, 0
            for user, songs in soak.accepted.items():
                stored = stored_songs(port, user)
                lost += len(set(songs) - set(stored))
                extra += len(stored) - len(songs)
            result["lost"], result["stored_beyond_accepted"] = lost, extra
            result["accepted_metric"] = metric(get(port, "/metrics")[1],
                                               "marlune_reports_accepted_total")
    finally:
        if server.poll() is None:
            server.terminate()
            server.wait(timeout=30)
    result["log_lines"] = sum(1 for _ in open(os.path.join(directory, "serve.log")))
    result["failures"] = judge(result)
    return result


def judge(result):
    failures = []
    if not result["alive"]:
        return ["the server ended"]
    if result.get("healthz") != 200:
        failures.append("/healthz did not answer 200")
    if result["lost"]:
        failures.append("%d accepted reports are not in the store" % result["lost"])
    if result["stored_beyond_accepted"] > result["uncertain_reports"]:
        failures.append("the store holds reports no phone had accepted")
    if result["accepted_metric"] is not None and result["accepted_metric"] < result["accepted"]:
        failures.append("the accepted-report counter is below the phones' count")
    if result["codes_reused"]:
        failures.append("%d codes were accepted twice" % result["codes_reused"])
    for kind, statuses in result["statuses"].items():
        for status in statuses:
            if status.isdigit() and (200 <= int(status) < 300 or int(status) >= 500):
                failures.append("%s got %s" % (kind, status))
    for kind, held in result["held_longest_s"].items():
        if kind in ("slow headers", "unfinished body", "silent") and held > REQUEST_TIMEOUT + 5:
            failures.append("%s held %.0f s" % (kind, held))
    memory = result["memory"]
    if memory and memory["last_peak_kb"] > max(memory["first_peak_kb"] * FLAT_RATIO,
                                               memory["first_peak_kb"] + FLAT_SLACK_KB):
        failures.append("resident memory grew")
    if not result["accepted"]:
        failures.append("no phone's report was accepted")
    return failures


def print_result(result):
    print("\n== soak on %s, %d s" % (result["store"], result["seconds"]))
    print("server alive at the end: %s; /healthz %s; %d log lines" % (
        result["alive"], result.get("healthz"), result["log_lines"]))
    memory = result["memory"]
    if memory:
        print("resident memory after %d s warm-up, %d samples: first quarter peak %.1f MiB (mean "
              "%.1f), last quarter peak %.1f MiB (mean %.1f); descriptors peak %d then %d" % (
                  WARM_UP, memory["samples"], memory["first_peak_kb"] / 1024,
                  memory["first_mean_kb"] / 1024, memory["last_peak_kb"] / 1024,
                  memory["last_mean_kb"] / 1024, memory["fds_first_peak"], memory["fds_last_peak"]))
    print("phones' reports accepted: %d; lost: %s; stored beyond accepted: %s (answers never "
          "received: %d); counter: %s" % (result["accepted"], result.get("lost"),
                                           result.get("stored_beyond_accepted"),
                                           result["uncertain_reports"], result.get("accepted_metric")))
    print("phones' refusals: %s" % (result["phone_refusals"] or "none"))
    print("codes accepted twice: %d" % result["codes_reused"])
    print("longest a staller was kept, s: %s; held to the end: %s" % (
        result["held_longest_s"], result["held_to_end"] or "none"))
    for kind in sorted(result["statuses"]):
        print("  %-16s %s" % (kind, ", ".join("%s: %d" % item for item in
                                              sorted(result["statuses"][kind].items()))))
    print("verdict: " + ("all checks hold" if not result["failures"] else "; ".join(result["failures"])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=90)
    parser.add_argument("--stores", default="sqlite,postgresql")
    options = parser.parse_args()
    if os.environ.get("MARLUNE_SANDBOX") != "1":
        raise SystemExit("run bench/server_soak.sh, which runs this in the test sandbox")
    raise_open_file_limit()
    subprocess.run(["rm", "-rf", WORK], check=True)
    os.makedirs(WORK)
    random.seed(18)
    results = []
    stores = options.stores.split(",")
    if "sqlite" in stores:
        results.append(soak_store("SQLite", "sqlite:" + os.path.join(WORK, "soak.db"), options.seconds))
        print_result(results[-1])
    if "postgresql" in stores:
        cluster = os.path.join(WORK, "cluster")
        url, why_not = start_postgres(cluster)
        if url:
            try:
                results.append(soak_store("PostgreSQL", url, options.seconds))
                print_result(results[-1])
            finally:
                stop_postgres(cluster)
        else:
            print("PostgreSQL: skipped, " + why_not)
    with open(os.path.join(PROJECT, "build", "server_soak.json"), "w") as out:
        json.dump(results, out, indent=1)
    sys.exit(1 if any(r["failures"] for r in results) else 0)


if __name__ == "__main__":
    main()
