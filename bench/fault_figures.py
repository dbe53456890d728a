#!/usr/bin/python3
"""The figures of bench/fault_figures.sh, inside the test sandbox: fault_figures.py MARLUNE."""

import os
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "support"))
import media_session  # noqa: E402  (the one layout of the dumps, shared with the tests)

PHONE = "/tmp/figures"
WORK = "/sdcard/marlune"
DESCRIPTION = "Title, The Artist, The Album"
HUGE = 50 << 20
CPU_SECONDS = 30
TICKS = os.sysconf("SC_CLK_TCK")


def prepare_phone(dump):
    """The working directory, and a dumpsys that prints `dump`; none at all when it is None."""
    for root in ("/sdcard", PHONE):
        shutil.rmtree(root, ignore_errors=True)
    os.makedirs(WORK)
    os.makedirs(PHONE + "/bin")
    with open(WORK + "/key.txt", "w") as out:
        out.write("key")
    db = sqlite3.connect(WORK + "/music.db")
    db.execute("CREATE TABLE music (name, videoid, file, picture, artist, album, title)")
    db.execute("INSERT INTO music VALUES ('Song', 'v', 'f', 'p', 'The Artist', 'The Album', 'Title')")
    db.commit()
    db.close()
    if dump is not None:
        with open(PHONE + "/dump.txt", "w") as out:
            out.write(dump)
        with open(PHONE + "/bin/dumpsys", "w") as out:
            out.write("#!/bin/sh\nexec cat %s/dump.txt\n" % PHONE)
        os.chmod(PHONE + "/bin/dumpsys", 0o755)


def start(binary):
    env = dict(os.environ, PATH=PHONE + "/bin:" + os.environ["PATH"])
    env.pop("MSSERVER", None)
    return subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            text=True)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as source:
        fields = source.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime, children excluded


def memory_kb(pid, field):
    with open("/proc/%d/status" % pid) as source:
        for line in source:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def missing_dumpsys(binary):
    prepare_phone(None)
    service = start(binary)
    time.sleep(2)
    before = cpu_seconds(service.pid)
    time.sleep(CPU_SECONDS)
    used = cpu_seconds(service.pid) - before
    service.kill()
    lines = service.communicate()[0].splitlines()
    share = 100 * used / CPU_SECONDS
    print("figures: dumpsys missing: %.2f s of CPU in %d s (%.1f%%, target under 5%%), "
          "%d line(s) printed: %s" % (used, CPU_SECONDS, share, len(lines), lines[:1]))
    return share < 5 and len(lines) == 1


def peak_memory(binary, dump, label):
    """Peak and resting memory after three stable cycles, the third one walking."""
    prepare_phone(dump)
    service = start(binary)
    line = service.stdout.readline()  # the walk of the third stable cycle
    time.sleep(1)
    peak, rest = memory_kb(service.pid, "VmHWM"), memory_kb(service.pid, "VmRSS")
    service.kill()
    service.wait()
    print("figures: %s: peak RSS %d kB, RSS at rest %d kB (first line %r)"
          % (label, peak, rest, line.strip()))
    return peak, line.strip() == "Can't reach the server."


def huge_dump():
    """Paused sessions without metadata up to HUGE bytes, and the one playing session last."""
    paused = media_session.Session(playing=False)
    one = len(media_session.dump([paused, paused])) - len(media_session.dump([paused]))
    sessions = [paused] * (HUGE // one) + [media_session.Session(description=DESCRIPTION)]
    return media_session.dump(sessions)


def main():
    binary = sys.argv[1]
    quiet = missing_dumpsys(binary)
    small = media_session.one_session_dump(DESCRIPTION)
    ordinary, ordinary_seen = peak_memory(binary, small, "ordinary dump of %d bytes" % len(small))
    huge = huge_dump()
    biggest, huge_seen = peak_memory(binary, huge, "dump of %d MB" % (len(huge) >> 20))
    print("figures: the 50 MB dump adds %d kB to the peak, %.2f times the dump's size"
          % (biggest - ordinary, (biggest - ordinary) * 1024 / len(huge)))
    return 0 if quiet and ordinary_seen and huge_seen else 1


if __name__ == "__main__":
    sys.exit(main())
