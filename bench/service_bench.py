#!/usr/bin/python3
"""The service benchmark: the real marlune end to end on the simulated phone (demo/phone.py).

  scripts/build static
  bench/service_bench.py [--binary build-static/marlune] [--songs 10000] [--idle-cycles 2000]
                         [--rounds 5]

Run from the host; it re-runs itself inside tests/sandbox.sh. By default it measures the binary
as it ships: fully static, with the minimal libcurl of the phone build (`scripts/build static`).
`--binary build/marlune` measures the development build instead, which maps Debian's shared
libcurl and the many libraries that it pulls in. It reports, against the targets:

1. Playing: one ordinary play of the last song of a catalogue of --songs songs, with the local
   status server of the demonstration: the service's own CPU time (utime + stime from
   /proc/PID/stat, children excluded) over the stable cycles 3 to 11, each of which walks the
   whole catalogue (cycle 3 also reports the song, cycle 11 records its play), per cycle; and its
   peak resident memory (VmHWM).
2. Idle: nothing plays, so each cycle is one probe and no pause. The wall time of one idle cycle,
   measured over --idle-cycles cycles of a running service, beside a shell loop that runs the
   same fake dumpsys as many times; their ratio, in --rounds interleaved rounds. For reference,
   also the same loop running each probe the way the service does: the command line "dumpsys
   media_session" handed to sh -c, which costs one more shell per probe.
"""

import argparse
import collections
import os
import statistics
import subprocess
import sys
import time

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(PROJECT, "demo"))

import phone  # noqa: E402  (the simulated phone and its server live with the demonstration)
import status_server  # noqa: E402

CLOCK_TICK = os.sysconf("SC_CLK_TCK")
PAUSE = 5.0  # seconds between a cycle's second and third samples
SAMPLES_PER_CYCLE = 3
REPORT_CYCLE = 3  # the first stable cycle that walks the catalogue, and reports the song
RECORD_CYCLE = 11  # the stable cycle that records the play
WARM_UP_CYCLES = 200  # idle cycles left out before measuring
# The peak, and what the memory is made of once the play is recorded: pages of the executable and
# its shared libraries, and the heap with the other anonymous pages.
MEMORY_FIELDS = ("VmHWM", "RssFile", "RssAnon")

CpuTime = collections.namedtuple("CpuTime", "stat_ms schedstat_ms")

CPU_PER_CYCLE_TARGET_MS = 15.0
PEAK_RSS_TARGET_KB = 8 * 1024
IDLE_RATIO_TARGET = 1.2


def main():
    options = parse_options()
    if os.environ.get("MARLUNE_SANDBOX") != "1":
        sandbox = os.path.join(PROJECT, "tests", "sandbox.sh")
        os.execv(sandbox, [sandbox, "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
    phone.set_up("bench-key")
    played = make_catalogue(options.songs)
    server, server_url = status_server.start(phone.PHONE_DIRECTORY + "/status-server-port",
                                             subprocess.DEVNULL)
    os.environ["MSSERVER"] = server_url
    try:
        playing = measure_playing(options.binary, played)
        idle_rounds = [measure_idle(options.binary, options.idle_cycles)
                       for _ in range(options.rounds)]
    finally:
        server.kill()
        server.wait()
    report(options, playing, idle_rounds)


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(PROJECT, "build-static", "marlune"))
    parser.add_argument("--songs", type=int, default=10000)
    parser.add_argument("--idle-cycles", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    options.binary = os.path.abspath(options.binary)
    return options


def make_catalogue(songs):
    """music.db with `songs` rows, one in ten with a NULL album; gives the last one's name and
    description."""
    def row(number):
        album = None if number % 10 == 0 else "Album %04d" % (number // 12)
        return ("Song %05d" % number, "video-%05d" % number, "artist", "song%05d.flac" % number,
                "Artist %04d" % (number // 7), album, "Title of song %05d" % number)

    rows = [row(number) for number in range(1, songs + 1)]
    phone.make_catalogue("CREATE TABLE music (listmusicname TEXT, listvideoid TEXT, "
                         "listartistname TEXT, filename TEXT, fileartistname TEXT, "
                         "filealbumname TEXT, filemusictitle TEXT);", rows)
    name, _, _, _, artist, album, title = rows[-1]
    return name, "%s, %s, %s" % (title, artist, album if album is not None else "Music")


def start_service(binary, output_path):
    with open(output_path, "w") as output:
        return subprocess.Popen([binary], stdout=output)


def own_cpu_ms(pid):
    """The CPU time of the process itself, without its children, in milliseconds: utime + stime
    from /proc/PID/stat (whole clock ticks), and the scheduler's nanosecond count beside it."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    with open("/proc/%d/schedstat" % pid) as schedstat:
        on_cpu_ns = int(schedstat.read().split()[0])
    ticks = int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5)
    return CpuTime(ticks * 1000 / CLOCK_TICK, on_cpu_ns / 1e6)


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def wait_for_probes(count, limit):
    """Waits until dumpsys has run `count` times; gives the moment it saw that."""
    deadline = time.monotonic() + limit
    while phone.probes() < count:
        if time.monotonic() > deadline:
            raise SystemExit("dumpsys ran %d times, not %d, within %d s"
                             % (phone.probes(), count, limit))
        time.sleep(0.002)
    return time.monotonic()


def cpu_in_pause_of(cycle, pid):
    """The service's own CPU time, read in the 5-second pause of stable cycle `cycle`."""
    wait_for_probes(SAMPLES_PER_CYCLE * (cycle - 1) + 2, limit=cycle * (PAUSE + 5))
    time.sleep(PAUSE / 10)  # the second sample is parsed and the service sleeps
    return own_cpu_ms(pid)


def measure_playing(binary, played):
    name, description = played
    phone.play(description)
    phone.reset_probes()
    output_path = phone.PHONE_DIRECTORY + "/playing-output.txt"
    service = start_service(binary, output_path)
    try:
        before_walks = cpu_in_pause_of(REPORT_CYCLE, service.pid)
        after_walks = cpu_in_pause_of(RECORD_CYCLE + 1, service.pid)
        memory_kb = {field: status_kb(service.pid, field) for field in MEMORY_FIELDS}
    finally:
        service.kill()
        service.wait()
    with open(output_path) as output:
        printed = output.read().splitlines()
    expected = ["Verification success", "Data sent", "Marlune: %s has been played." % name]
    if printed != expected:
        raise SystemExit("the service printed %r, not the ordinary play %r" % (printed, expected))
    walks = RECORD_CYCLE - REPORT_CYCLE + 1
    scheduled_ms = after_walks.schedstat_ms - before_walks.schedstat_ms
    return {"cpu_ms_per_cycle": (after_walks.stat_ms - before_walks.stat_ms) / walks,
            "scheduled_ms_per_cycle": scheduled_ms / walks,
            "tick_ms_per_cycle": 1000 / CLOCK_TICK / walks, "memory_kb": memory_kb}


def measure_idle(binary, cycles):
    phone.show_nothing()
    phone.reset_probes()
    service = start_service(binary, os.devnull)
    try:
        started = wait_for_probes(WARM_UP_CYCLES, limit=60)
        probes_before = phone.probes()
        cpu_before = own_cpu_ms(service.pid)
        ended = wait_for_probes(probes_before + cycles, limit=60)
        probes_after = phone.probes()
        cpu_after = own_cpu_ms(service.pid)
        idle_peak_kb = status_kb(service.pid, "VmHWM")
    finally:
        service.kill()
        service.wait()
    measured = probes_after - probes_before
    service_cycle = (ended - started) / measured
    loop_cycle = shell_loop_time(cycles, "dumpsys media_session") / cycles
    shell_loop_cycle = shell_loop_time(cycles, "sh -c 'dumpsys media_session'") / cycles
    return {"service_ms": service_cycle * 1000, "loop_ms": loop_cycle * 1000,
            "ratio": service_cycle / loop_cycle, "shell_loop_ms": shell_loop_cycle * 1000,
            "own_cpu_ms": (cpu_after.schedstat_ms - cpu_before.schedstat_ms) / measured,
            "idle_peak_kb": idle_peak_kb}


def shell_loop_time(cycles, command):
    """Seconds that sh takes to run `command` `cycles` times, its output dropped."""
    loop = 'i=0; while [ "$i" -lt %d ]; do %s >/dev/null; i=$((i + 1)); done' % (cycles, command)
    started = time.monotonic()
    subprocess.run(["sh", "-c", loop], check=True)
    return time.monotonic() - started


def verdict(passed):
    return "met" if passed else "MISSED"


def report(options, playing, idle_rounds):
    cpu = playing["cpu_ms_per_cycle"]
    memory = playing["memory_kb"]
    peak = memory["VmHWM"]
    ratio = statistics.median(r["ratio"] for r in idle_rounds)
    print("marlune service benchmark (%s)" % options.binary)
    print("playing, %d-song catalogue, stable cycles %d-%d of one ordinary play:"
          % (options.songs, REPORT_CYCLE, RECORD_CYCLE))
    print("  own CPU (utime+stime, no children) per cycle: %6.2f ms   target <= %.0f ms: %s"
          % (cpu, CPU_PER_CYCLE_TARGET_MS, verdict(cpu <= CPU_PER_CYCLE_TARGET_MS)))
    print("    (one clock tick over the cycles measured: %.2f ms; scheduler's count: %.2f ms)"
          % (playing["tick_ms_per_cycle"], playing["scheduled_ms_per_cycle"]))
    print("  peak resident memory (VmHWM):                 %6.2f MB   target <  %.0f MB: %s"
          % (peak / 1024, PEAK_RSS_TARGET_KB / 1024, verdict(peak < PEAK_RSS_TARGET_KB)))
    print("    (resident after the play: %.2f MB of the executable and shared libraries, "
          "%.2f MB anonymous)" % (memory["RssFile"] / 1024, memory["RssAnon"] / 1024))
    print("idle, nothing plays, %d cycles per round:" % options.idle_cycles)
    for number, r in enumerate(idle_rounds, 1):
        print("  round %d: service %.3f ms/cycle (own CPU %.3f ms), shell loop %.3f ms, "
              "ratio %.2f; loop through sh -c %.3f ms"
              % (number, r["service_ms"], r["own_cpu_ms"], r["loop_ms"], r["ratio"],
                 r["shell_loop_ms"]))
    print("  idle cycle / shell loop, median of %d rounds:  %6.2f      target <= %.1f:  %s"
          % (len(idle_rounds), ratio, IDLE_RATIO_TARGET, verdict(ratio <= IDLE_RATIO_TARGET)))
    print("  peak resident memory of an idle service (no walk, no exchange): %.2f MB"
          % (max(r["idle_peak_kb"] for r in idle_rounds) / 1024))


if __name__ == "__main__":
    main()
