#!/usr/bin/python3
"""The soak of bench/soak.sh, run inside the test sandbox:
python3 bench/soak.py MARLUNE MINUTES SOAK_EXPECTATION.

The phone is deterministic per probe: its dumpsys prints the next sample of a sequence made
with a fixed seed, whatever the time, so the service's whole behaviour follows from the
sequence and from the server's answers, which are fixed in advance too (every exchange is the
next entry of one list, a third of them a connection closed before the answer). The loop's own
code, built into bench/soak_expectation.cpp, runs over the same sequence and answers and gives
every printed line, every request and every tally; the soak then compares.
"""

import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "support"))
import media_session  # noqa: E402  (the one layout of the dumps, shared with the tests)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEED = 20240611
WORK = "/sdcard/marlune"
SOAK = "/tmp/soak"
PROBE_SECONDS = 0.05  # the fake dumpsys takes about as long as a quick real one
CODE = "soak-code-" + "x" * 54  # 64 characters
KEY = "soak-key"
SONGS = ["Soak Song %d" % n for n in range(1, 7)]
UNKNOWN = ["Not In The Catalogue %d, Someone, Somewhere" % n for n in range(1, 4)]


def display_name(song):
    return "Title of %s, The Artist, The Album" % song


# --- the sequence and the answers --------------------------------------------------------


def make_sequence(rng, seconds, expectation):
    """Samples, one per probe (None: nothing plays), long enough for about `seconds`."""
    samples, last_song = [], None
    while expected_seconds(samples, expectation) < seconds:
        kind = rng.choices(["song", "repeat", "unknown", "idle"], [55, 15, 15, 15])[0]
        length = rng.randint(9, 50)
        if kind == "repeat" and last_song:
            sample = display_name(last_song)
        elif kind == "unknown":
            sample = rng.choice(UNKNOWN)
        elif kind == "idle":
            sample, length = None, rng.randint(1, 15)
        else:
            last_song = rng.choice(SONGS)
            sample = display_name(last_song)
        samples += [sample] * length
    return samples


def make_answers(rng, count):
    """True for an exchange that is answered, False for one cut off; one each, in order."""
    return [rng.random() >= 1 / 3 for _ in range(count)]


# --- what the loop makes of them ------------------------------------------------------


def expect(samples, answers, expectation):
    """What the service prints, requests and counts over `samples` with `answers`, and how many
    pauses, as the loop's own code gives them. After the samples an unknown song plays on."""
    with tempfile.TemporaryDirectory() as directory:
        timeline, plan, summary = (os.path.join(directory, name)
                                   for name in ("timeline", "answers", "summary"))
        with open(timeline, "w", encoding="utf-8") as out:
            out.write("".join("-\n" if sample is None else "+%s\n" % sample for sample in samples))
        with open(plan, "w") as out:
            out.write("".join("1" if answered else "0" for answered in answers) + "\n")
        printed = subprocess.run([expectation, WORK + "/music.db", timeline, plan, summary,
                                  UNKNOWN[0]], stdout=subprocess.PIPE, check=True, text=True)
        with open(summary, encoding="utf-8") as source:
            summary_lines = source.read().splitlines()
    out = {"lines": printed.stdout.splitlines(), "requests": [], "tallies": {}, "pauses": 0}
    for line in summary_lines:
        kind, _, rest = line.partition(" ")
        fields = rest.split("\t")
        if kind == "pauses":
            out["pauses"] = int(rest)
        elif kind == "request":
            target, music, reset = (fields + [None, None])[:3]
            out["requests"].append((target, music, reset))
        elif kind == "tally":
            out["tallies"][fields[0]] = int(fields[1])
    return out


def expected_seconds(samples, expectation):
    pauses = expect(samples, [], expectation)["pauses"]
    return pauses * 5 + len(samples) * PROBE_SECONDS


# --- the phone, the server and the service -----------------------------------------------


def install_phone(samples):
    """A dumpsys that prints the next sample's dump, and once past the end an unknown song for
    good, so that the service then rests in its pauses like a phone that plays on."""
    os.makedirs(SOAK + "/bin")
    os.makedirs(SOAK + "/dumps")
    kinds = {}
    for description in set(samples) | {None, UNKNOWN[0]}:
        name = "%d.txt" % len(kinds)
        kinds[description] = name
        with open(os.path.join(SOAK, "dumps", name), "w") as out:
            out.write(media_session.one_session_dump(description))
    with open(SOAK + "/sequence", "w") as out:
        out.write("".join(kinds[sample] + "\n" for sample in samples))
    with open(SOAK + "/next", "w") as out:
        out.write("1\n")
    dumpsys = SOAK + "/bin/dumpsys"
    with open(dumpsys, "w") as out:
        out.write(
            "#!/bin/sh\n"
            "read n < %(soak)s/next\n"
            "echo $((n + 1)) > %(soak)s/next\n"
            "name=$(sed -n \"${n}p\" %(soak)s/sequence)\n"
            "sleep %(probe)s\n"
            "exec cat %(soak)s/dumps/${name:-%(idle)s}\n"
            % {"soak": SOAK, "probe": PROBE_SECONDS, "idle": kinds[UNKNOWN[0]]}
        )
    os.chmod(dumpsys, 0o755)


def probes_taken():
    with open(SOAK + "/next") as source:
        return int(source.read()) - 1


def write_catalogue():
    db = sqlite3.connect(WORK + "/music.db")
    db.execute("CREATE TABLE music (name, videoid, file, picture, artist, album, title)")
    for song in SONGS:
        db.execute(
            "INSERT INTO music VALUES (?, ?, 'f', 'p', 'The Artist', 'The Album', ?)",
            (song, "video of " + song, "Title of " + song),
        )
    db.commit()
    db.close()


def start_server(answers):
    os.makedirs(SOAK + "/requests")
    answered = {"status": 200, "headers": [["Content-Type", "text/plain"]], "body": CODE}
    cut_off = {"action": "close"}
    with open(SOAK + "/script.json", "w") as out:
        json.dump({"*": [answered if ok else cut_off for ok in answers]}, out)
    server = subprocess.Popen(
        [sys.executable, ROOT + "/tests/support/http_test_server.py", "--script",
         SOAK + "/script.json", "--record-dir", SOAK + "/requests", "--port-file", SOAK + "/port"],
        stdout=subprocess.DEVNULL,
    )
    while not os.path.exists(SOAK + "/port"):
        time.sleep(0.05)
    with open(SOAK + "/port") as source:
        return server, int(source.read())


def recorded_requests():
    requests = []
    for name in sorted(os.listdir(SOAK + "/requests")):
        if not name.endswith(".http"):
            continue
        with open(os.path.join(SOAK, "requests", name), "rb") as source:
            head, _, body = source.read().partition(b"\r\n\r\n")
        target = head.split(b" ")[1].decode()
        if target == "/verifykey":
            requests.append((target, None, None))
        else:
            report = json.loads(body)
            requests.append((target, report["music"], report["resetstatus"]))
    return requests


def resources(pid):
    """Memory and descriptors at rest: the least of a second's samples, since a probe holds a
    pipe and a walk a database for a moment, and most of a playing cycle is its pause."""
    samples = []
    for _ in range(10):
        with open("/proc/%d/status" % pid) as source:
            fields = dict(line.split(":", 1) for line in source)
        samples.append((len(os.listdir("/proc/%d/fd" % pid)), int(fields["VmRSS"].split()[0]),
                        int(fields["VmHWM"].split()[0])))
        time.sleep(0.1)
    fds, rss, hwm = min(samples)
    return {"rss_kb": rss, "hwm_kb": hwm, "fds": fds}


def tallies():
    db = sqlite3.connect(WORK + "/count.db")
    rows = dict(db.execute("SELECT musicname, count FROM count"))
    verdict = db.execute("PRAGMA integrity_check").fetchone()[0]
    db.close()
    return rows, verdict


# --- the run -----------------------------------------------------------------------------


def main():
    binary, minutes, expectation = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    for root in ("/sdcard", "/cache", SOAK):
        shutil.rmtree(root, ignore_errors=True)
    os.makedirs(WORK)
    os.makedirs("/cache")
    with open(WORK + "/key.txt", "w") as out:
        out.write(KEY)
    write_catalogue()

    rng = random.Random(SEED)
    samples = make_sequence(rng, minutes * 60, expectation)
    answers = make_answers(rng, 4 * len(samples))
    expected = expect(samples, answers, expectation)
    install_phone(samples)
    server, port = start_server(answers)
    env = dict(os.environ, PATH=SOAK + "/bin:" + os.environ["PATH"],
               MSSERVER="http://127.0.0.1:%d" % port)
    with open(SOAK + "/stdout", "w") as stdout, open(SOAK + "/stderr", "w") as stderr:
        service = subprocess.Popen([binary], stdout=stdout, stderr=stderr, env=env)
    print("soak: %d probes, %d pauses of 5 s, %d exchanges planned (%.1f min)"
          % (len(samples), expected["pauses"], len(expected["requests"]),
             expected_seconds(samples, expectation) / 60), flush=True)

    started = time.monotonic()
    time.sleep(20)
    at_start = resources(service.pid)
    samples_over_time = [at_start]
    next_minute = started + 60
    # Past the last sample an unknown song plays: a few probes of it mean the walks are over.
    while probes_taken() < len(samples) + 6 and service.poll() is None:
        time.sleep(1)
        if time.monotonic() >= next_minute:
            samples_over_time.append(resources(service.pid))
            next_minute += 60
    at_end = resources(service.pid)
    elapsed = time.monotonic() - started
    still_running = service.poll() is None
    service.kill()
    service.wait()
    server.kill()
    server.wait()

    with open(SOAK + "/stdout") as source:
        lines = source.read().splitlines()
    rows, integrity = tallies()
    with open("/cache/magisk.log") if os.path.exists("/cache/magisk.log") else open(os.devnull) as log:
        log_lines = log.read().splitlines()
    checks = {
        "still running at the end": still_running,
        "printed lines as the sequence implies": lines == expected["lines"],
        "requests and reset flags as implied": recorded_requests() == expected["requests"],
        "tallies as implied": rows == expected["tallies"],
        "count.db integrity_check is ok": integrity == "ok",
        "one Magisk log line per recorded play":
            log_lines == [l[len("Marlune: "):] for l in expected["lines"] if l.startswith("Marlune: ")],
        "open descriptors did not grow": at_end["fds"] <= at_start["fds"],
        "resident memory did not grow (10% slack)": at_end["rss_kb"] <= at_start["rss_kb"] * 1.1,
    }

    print("soak: ran %.1f min, %d lines printed, %d requests, %d plays recorded"
          % (elapsed / 60, len(lines), len(recorded_requests()), sum(rows.values())))
    print("soak: tallies %s" % json.dumps(dict(sorted(rows.items()))))
    print("soak: expected %s" % json.dumps(dict(sorted(expected["tallies"].items()))))
    print("soak: answers cut off: %d of %d exchanges"
          % (answers[: len(expected["requests"])].count(False), len(expected["requests"])))
    for label, sample in (("start", at_start), ("end", at_end)):
        print("soak: at the %-5s RSS %d kB (peak %d kB), %d open descriptors"
              % (label, sample["rss_kb"], sample["hwm_kb"], sample["fds"]))
    print("soak: RSS each minute (kB): %s" % " ".join(str(s["rss_kb"]) for s in samples_over_time))
    for label, passed in checks.items():
        print("soak: %s %s" % ("PASS" if passed else "FAIL", label))
    if not checks["printed lines as the sequence implies"]:
        for index, (got, want) in enumerate(zip(lines + [""] * 9, expected["lines"] + [""] * 9)):
            if got != want:
                print("soak: first difference at line %d: %r, expected %r" % (index, got, want))
                break
    return 0 if all(checks.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
