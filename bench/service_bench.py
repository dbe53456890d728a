#!/usr/bin/python3
"""The service benchmark: the real marlune end to end on the simulated phone (demo/phone.py).

  scripts/build static
  bench/service_bench.py [--binary build-static/marlune] [--songs 10000] [--idle-cycles 2000]
                         [--rounds 5] [--idle-seconds 10] [--idle-pause-ms 1000]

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
3. An idle second, both ways: nothing plays, over --idle-seconds of wall time, once as the
   service runs by default (no pause when the first sample is none) and once with
   MARLUNE_IDLE_PAUSE_MS=--idle-pause-ms: probes per second, and the CPU time of the service
   and its children (utime + stime + cutime + cstime of /proc/PID/stat: the service, each sh it
   waited for and each dumpsys that sh waited for) per wall second, which is the share of one
   core that idling costs.
4. Download: music.db missing, so the play's first walk downloads a catalogue of --download-mb
   MB (the --songs songs, each with an unread cover column that fills the file) from a local
   publisher over TLS, then walks it: the service's peak resident memory (VmHWM) read the moment
   music.db is in place, which is the download's, and again after the walk, beside the download's
   wall time. The publisher is the status server of that run: MSSERVER names it at its own host
   on port 443, which needs root in the sandbox (a hosts file mounted on /etc/hosts); without it
   the part is skipped. So it measures a binary of the default build, which downloads from the
   status server.
"""

import argparse
import collections
import json
import os
import shutil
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
DOWNLOAD_PEAK_RSS_TARGET_KB = 16 * 1024

PUBLISHER_HOST = "catalogue.marlune.invalid"  # the download's status server, named in MSSERVER
# What the publisher answers as the status server, so that the walk after the download reports.
VERIFICATION_CODE = "c" * 64
BENCH_DIRECTORY = "/tmp/bench"
TEST_SERVER = os.path.join(PROJECT, "tests", "support", "http_test_server.py")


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
        idle_seconds = [measure_idle_second(options.binary, options.idle_seconds, pause_ms)
                        for pause_ms in (0, options.idle_pause_ms)]
        download = (measure_download(options.binary, options.songs, options.download_mb)
                    if options.download_mb > 0 else None)
    finally:
        server.kill()
        server.wait()
    report(options, playing, idle_rounds)
    report_idle_seconds(options, idle_seconds)
    report_download(options, download)


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(PROJECT, "build-static", "marlune"))
    parser.add_argument("--songs", type=int, default=10000)
    parser.add_argument("--idle-cycles", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle-seconds", type=float, default=10,
                        help="wall time of each idle measurement, with and without the pause")
    parser.add_argument("--idle-pause-ms", type=int, default=1000,
                        help="MARLUNE_IDLE_PAUSE_MS of the second idle measurement (1-10000)")
    parser.add_argument("--download-mb", type=int, default=100,
                        help="size of the downloaded catalogue; 0 skips the download")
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


def make_padded_catalogue(path, songs, megabytes):
    """A catalogue of `songs` songs at `path` whose unread fourth column fills it to about
    `megabytes` MB; gives the last song's name and description."""
    import sqlite3

    cover = b"\x89" * (megabytes * 1000 * 1000 // songs)
    if os.path.exists(path):
        os.remove(path)
    with sqlite3.connect(path) as catalogue:
        catalogue.execute("CREATE TABLE music (listmusicname TEXT, listvideoid TEXT, "
                          "listartistname TEXT, cover BLOB, fileartistname TEXT, "
                          "filealbumname TEXT, filemusictitle TEXT)")
        catalogue.executemany("INSERT INTO music VALUES (?, ?, ?, ?, ?, ?, ?)",
                              (("Song %05d" % n, "video-%05d" % n, "artist", cover,
                                "Artist %04d" % (n // 7), "Album", "Title %05d" % n)
                               for n in range(1, songs + 1)))
    catalogue.close()
    return "Song %05d" % songs, "Title %05d, Artist %04d, Album" % (songs, songs // 7)


def make_certificates(directory):
    """A CA and a certificate it signed for the publisher's host, made with openssl."""
    os.makedirs(directory, exist_ok=True)
    new_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    script = ("set -e; cd %s; openssl req -x509 -new %s -keyout ca.key -out ca.pem -days 2 "
              "-subj '/CN=bench CA'; openssl req -new %s -keyout host.key -out host.csr "
              "-subj '/CN=%s'; printf 'subjectAltName=DNS:%s\\n' > host.ext; openssl x509 -req "
              "-in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile host.ext "
              "-out host.pem" % (directory, new_key, new_key, PUBLISHER_HOST, PUBLISHER_HOST))
    subprocess.run(["sh", "-c", script], check=True, capture_output=True)


def start_publisher(directory, catalogue_path):
    """The catalogue publisher and status server on 127.0.0.1:443, named by its host in
    /etc/hosts; None when the sandbox does not allow it."""
    hosts = os.path.join(directory, "hosts")
    with open(hosts, "w") as out:
        out.write("127.0.0.1 %s\n" % PUBLISHER_HOST)
    if subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], capture_output=True).returncode:
        return None
    make_certificates(directory)
    script = os.path.join(directory, "script.json")
    with open(script, "w") as out:
        json.dump({"/assets/marlune/music.db": {"body_file": catalogue_path},
                   "/verifykey": {"body": VERIFICATION_CODE},
                   "/musicstatus.html": {"body": "ok"}}, out)
    os.makedirs(os.path.join(directory, "requests"), exist_ok=True)
    port_file = os.path.join(directory, "port")
    publisher = subprocess.Popen(
        ["/usr/bin/python3", TEST_SERVER, "--script", script, "--record-dir",
         os.path.join(directory, "requests"), "--port-file", port_file, "--port", "443",
         "--cert", os.path.join(directory, "host.pem"), "--key",
         os.path.join(directory, "host.key")], stdout=subprocess.DEVNULL)
    while not os.path.exists(port_file):
        if publisher.poll() is not None:
            raise SystemExit("the catalogue publisher did not start")
        time.sleep(0.05)
    return publisher


def measure_download(binary, songs, megabytes):
    """The download of a catalogue of about `megabytes` MB and its first walk; None when the
    sandbox gives no publisher."""
    os.makedirs(BENCH_DIRECTORY, exist_ok=True)
    published = os.path.join(BENCH_DIRECTORY, "published.db")
    name, description = make_padded_catalogue(published, songs, megabytes)
    publisher = start_publisher(BENCH_DIRECTORY, published)
    if publisher is None:
        return None
    # The service trusts exactly the roots beside it: a copy of it beside the bench's CA.
    service_dir = os.path.join(BENCH_DIRECTORY, "service")
    os.makedirs(service_dir, exist_ok=True)
    service_binary = os.path.join(service_dir, "marlune")
    shutil.copy(binary, service_binary)
    shutil.copy(os.path.join(BENCH_DIRECTORY, "ca.pem"), os.path.join(service_dir, "cacert.pem"))
    os.remove(phone.MUSIC_DB)
    phone.play(description)
    output_path = phone.PHONE_DIRECTORY + "/download-output.txt"
    environment = dict(os.environ, MSSERVER="https://" + PUBLISHER_HOST)
    service = start_service(service_binary, output_path, environment)
    try:
        started = wait_for_path(phone.MUSIC_DB + ".download", limit=60)
        stored = wait_for_path(phone.MUSIC_DB, limit=300)
        download_peak_kb = status_kb(service.pid, "VmHWM")
        wait_for_output(output_path, "Data sent", limit=120)
        walked_peak_kb = status_kb(service.pid, "VmHWM")
    finally:
        service.kill()
        service.wait()
        publisher.kill()
        publisher.wait()
        subprocess.run(["umount", "/etc/hosts"], check=False)
    return {"megabytes": os.path.getsize(published) / 1e6, "songs": songs,
            "seconds": stored - started, "download_peak_kb": download_peak_kb,
            "walked_peak_kb": walked_peak_kb, "name": name}


def wait_for_path(path, limit):
    """Waits until `path` exists; gives the moment it saw it."""
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit("%s did not appear within %d s" % (path, limit))
        time.sleep(0.002)
    return time.monotonic()


def wait_for_output(path, line, limit):
    deadline = time.monotonic() + limit
    while True:
        with open(path) as output:
            if line in output.read().splitlines():
                return
        if time.monotonic() > deadline:
            raise SystemExit("the service did not print %r within %d s" % (line, limit))
        time.sleep(0.05)


def start_service(binary, output_path, environment=None):
    with open(output_path, "w") as output:
        return subprocess.Popen([binary], stdout=output, env=environment)


def own_cpu_ms(pid):
    """The CPU time of the process itself, without its children, in milliseconds: utime + stime
    from /proc/PID/stat (whole clock ticks), and the scheduler's nanosecond count beside it."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    with open("/proc/%d/schedstat" % pid) as schedstat:
        on_cpu_ns = int(schedstat.read().split()[0])
    ticks = int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5)
    return CpuTime(ticks * 1000 / CLOCK_TICK, on_cpu_ns / 1e6)


def tree_cpu_ms(pid):
    """The CPU time of the process and of the children it has waited for, theirs included, in
    milliseconds: utime + stime + cutime + cstime from /proc/PID/stat (whole clock ticks)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return sum(int(field) for field in fields[11:15]) * 1000 / CLOCK_TICK  # fields 14 to 17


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


def measure_idle_second(binary, seconds, pause_ms):
    """Probes per second and the CPU of the service and its children per wall second, over
    `seconds` of a running service while nothing plays, with MARLUNE_IDLE_PAUSE_MS=`pause_ms`
    (unset for 0)."""
    phone.show_nothing()
    phone.reset_probes()
    environment = dict(os.environ)
    environment.pop("MARLUNE_IDLE_PAUSE_MS", None)
    if pause_ms:
        environment["MARLUNE_IDLE_PAUSE_MS"] = str(pause_ms)
    service = start_service(binary, os.devnull, environment)
    try:
        wait_for_probes(2, limit=60)
        time.sleep(1)  # past the start-up
        probes_before, cpu_before = phone.probes(), tree_cpu_ms(service.pid)
        started = time.monotonic()
        time.sleep(seconds)
        probes_after, cpu_after = phone.probes(), tree_cpu_ms(service.pid)
        ended = time.monotonic()
    finally:
        service.kill()
        service.wait()
    wall = ended - started
    return {"pause_ms": pause_ms, "probes_per_second": (probes_after - probes_before) / wall,
            "cpu_ms_per_second": (cpu_after - cpu_before) / wall}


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


def report_idle_seconds(options, idle_seconds):
    print("an idle second, nothing plays, measured over %.0f s each:" % options.idle_seconds)
    for measured in idle_seconds:
        way = ("MARLUNE_IDLE_PAUSE_MS=%d" % measured["pause_ms"] if measured["pause_ms"]
               else "no idle pause (the default)")
        print("  %-30s %8.1f probes/s, CPU of the service and its children %6.1f ms per "
              "second (%.1f%% of a core)" % (way, measured["probes_per_second"],
                                             measured["cpu_ms_per_second"],
                                             measured["cpu_ms_per_second"] / 10))


def report_download(options, download):
    if download is None:
        if options.download_mb > 0:
            print("download: skipped, the sandbox gives no catalogue publisher (needs root)")
        return
    peak = download["download_peak_kb"]
    print("download, a %.0f MB catalogue of %d songs over TLS, then its first walk:"
          % (download["megabytes"], download["songs"]))
    print("  peak resident memory once downloaded (VmHWM): %6.2f MB   target <  %.0f MB: %s"
          % (peak / 1024, DOWNLOAD_PEAK_RSS_TARGET_KB / 1024,
             verdict(peak < DOWNLOAD_PEAK_RSS_TARGET_KB)))
    print("    (download %.2f s; peak after the walk that followed: %.2f MB)"
          % (download["seconds"], download["walked_peak_kb"] / 1024))


if __name__ == "__main__":
    main()
