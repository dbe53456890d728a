#!/usr/bin/env python3
"""The module's page (packaging/magisk/webroot) in headless Chromium. Most runs are on virtual
time, so that minutes of refreshes pass in a moment: each gives the page a stand-in for the
manager's bridge, which answers marlunectl's commands with fixture output and plays a timeline
(hide the page, show it, flip the switch, read the page) noting what the page ran and showed;
the dumped DOM then holds those notes and the page. They check the status, the boxes with the
next step for what is missing or failing, the chart's bars and its "more" list, the log, the
time of the last refresh and a failed one, one command per refresh and none while hidden, the
module directory taken from moduleInfo() only when it is a module path, the idle pause switch,
hostile text shown as text, and the page without a bridge, as Magisk's app or a plain browser
shows it. Then the page is laid out on phones, 360x800 and 412x915, light and dark, with hostile
and very long names: nothing wider than the screen, every bar readable with its number beside
it, names and the log wrapped whole at word boundaries, text readable; a screenshot of each is
kept in SCREENSHOTS. With --overview, only the page given a real overview, OVERVIEW, instead.

    page_test.py WEBROOT SCREENSHOTS
    page_test.py --overview OVERVIEW WEBROOT
"""

import concurrent.futures
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from chromium_page import Browser, Checks, chromium_command  # noqa: E402

FIXED_DIR = "/data/adb/modules/marlune"
STATUS = """Service: running since 2026-12-20 11:02:03 (pid 4242)
Working directory: /sdcard/marlune
key.txt: present
server.txt: present
music.db: present
Plays recorded: 21
Last play: 2026-12-20 11:20:00 Clair de Lune, Debussy, Suite
Last reason: none
Restarts: 2
"""
PLAYS = [{"name": "Clair de Lune, Debussy, Suite", "plays": 12},
         {"name": "Gymnopédie No. 1, Satie, <Music>", "plays": 6},
         {"name": None, "plays": 3}]
LOG = "marlunectl: starting marlune at 2026-12-20 11:02:03\nVerification success\nData sent\n"

# Text a song's name, the log or a status value may hold, none of which may become markup or
# a section of its own.
HOSTILE_STATUS = """Service: <img src=x id=injected-status>
Last play: 2026-12-20 11:20:00 --plays-- Idle pause: 1000 ms </dd><b>bold</b>
Last reason: &amp; ' " `reboot` $(reboot)
"""
HOSTILE_LOG = ("Data sent\n--plays--\n" + json.dumps([{"name": "forged", "plays": 99}]) +
               "\n--log--\n<script src=marlune.js></script><img src=x id=injected-log>\n")
PLAYS_FAILURE = "marlunectl: marlune-plays gave no answer within 15 s"
NO_PLAYS = ("marlune-plays: no plays recorded yet: there is no /sdcard/marlune/count.db (the "
            "service makes it at its first start)")

# Everything missing or failing at once, and the other forms of it before the first start: each
# with the box it calls for (kind, title, the commands and paths it sets as code).
OWN_DIR = "/data/adb/modules/marlune_2.next"
PROBLEMS = """\
Service: failing: ended with status 1 (Key not exist); next start at 2026-12-20 11:40:00
Working directory: /storage/emulated/0/marlune
key.txt: missing
server.txt: missing
music.db: missing: this build downloads none; copy one to /storage/emulated/0/marlune/music.db
Log: refused (it is a symbolic link): nothing is written to /storage/emulated/0/marlune/marlune.log
Plays recorded: 0
Last play: none yet
Last reason: Key not exist
Restarts: 7
"""
PROBLEM_BOXES = {
    "Service": ("error", "The service is failing", []),
    "key.txt": ("error", "key.txt is missing",
                ["marlune-server user add NAME", "/storage/emulated/0/marlune/key.txt",
                 "adb push key.txt /storage/emulated/0/marlune/"]),
    "server.txt": ("warning", "server.txt is missing: reports are off",
                   ["https://status.example.org", "/storage/emulated/0/marlune/server.txt",
                    f"su -c '{FIXED_DIR}/marlunectl restart'"]),
    "music.db": ("warning", "music.db is missing",
                 ["/storage/emulated/0/marlune/music.db",
                  "adb push music.db /storage/emulated/0/marlune/music.db",
                  f"su -c '{FIXED_DIR}/marlunectl restart'"]),
    "Log": ("warning", "The log is refused", ["/storage/emulated/0/marlune/marlune.log"]),
}
BEFORE_FIRST_START = """Service: stopped
Working directory: none yet (made at the first start)
key.txt: missing
server.txt: refused (it is not a regular file): marlune runs without a status server
music.db: missing: downloaded from status.example.org when a song first plays
Plays recorded: 0
Last play: none yet
Last reason: none
Restarts: 0
"""
BEFORE_FIRST_START_BOXES = {
    "Service": ("warning", "The service is stopped", [f"su -c '{OWN_DIR}/marlunectl start'"]),
    "key.txt": ("error", "key.txt is missing",
                ["marlune-server user add NAME", "/sdcard/marlune/key.txt",
                 "adb push key.txt /sdcard/marlune/", "adb shell mkdir -p /sdcard/marlune"]),
    "server.txt": ("warning", "server.txt is refused: reports are off",
                   ["https://status.example.org", "/sdcard/marlune/server.txt",
                    f"su -c '{OWN_DIR}/marlunectl restart'", "adb shell mkdir -p /sdcard/marlune"]),
    "music.db": ("info", "music.db is not here yet",
                 ["status.example.org", f"su -c '{OWN_DIR}/marlunectl catalogue refresh'"]),
}
# What the service's line may say, and the box each calls for (none while it runs or starts).
SERVICE_BOXES = [
    ("running since 2026-12-20 11:02:03 (pid 4242)", None),
    ("starting", None),
    ("failing: ended with status 1; next start at 2026-12-20 11:40:00",
     ("error", "It ended with status 1. The module starts it again at 2026-12-20 11:40:00")),
    ("stopped: disabled in the manager; it starts again once the module is enabled",
     ("info", "Disabled in the manager; it starts again once the module is enabled.")),
]

# Where a missing music.db comes from, or why none comes, and the box each calls for: its kind,
# title, first paragraph and what it sets as code.
REFRESH = f"su -c '{FIXED_DIR}/marlunectl catalogue refresh'"
COPY_TO = "/sdcard/marlune/music.db"
COPY_STEPS = [COPY_TO, f"adb push music.db {COPY_TO}", f"su -c '{FIXED_DIR}/marlunectl restart'"]
CATALOGUE_BOXES = [
    ("missing: downloaded from your status server status.example.org:8443 when a song first plays",
     ("info", "music.db is not here yet", "The catalogue is downloaded from your status server, "
      "status.example.org:8443, when a song first plays; until then no song is counted.",
      ["status.example.org:8443", REFRESH])),
    ("missing: downloaded from your status server when a song first plays",
     ("info", "music.db is not here yet", "The catalogue is downloaded from your status server "
      "when a song first plays; until then no song is counted.", [REFRESH])),
    (f"missing: none is downloaded from an http:// status server; copy one to {COPY_TO}",
     ("warning", "music.db is missing", "No song is counted without the catalogue, and none is "
      "downloaded from an http:// status server.", COPY_STEPS)),
    (f"missing: this build downloads none; copy one to {COPY_TO}",
     ("warning", "music.db is missing",
      "No song is counted without the catalogue, and this build downloads none.", COPY_STEPS)),
]

# Names and a log that test the layout: markup, a name of many words, runs of letters longer than
# a line, and counts so far apart that the smallest bars are a sliver of the largest.
LONG_NAME = ("Nocturne \u00e9\u00e8 \u65e5\u672c\u8a9e \U0001F3B5 " +
             "very long name " * 30).strip()
LONG_PLAYS = [
    {"name": LONG_NAME, "plays": 4821},
    {"name": "<img src=x id=injected-song>", "plays": 1000},
    {"name": "A" * 300, "plays": 640},
    {"name": "</li></ol><b>bold</b> & 'single' \"double\" `reboot` $(reboot)", "plays": 77},
    {"name": "Pneumonoultramicroscopicsilicovolcanoconiosis Supercalifragilisticexpialidocious, "
             "Antidisestablishmentarianism, Floccinaucinihilipilification", "plays": 12},
    {"name": None, "plays": 5},
] + [{"name": f"Song {number}, Artist {number}, Album", "plays": 1} for number in range(8)]
LONG_STATUS = STATUS.replace("Clair de Lune, Debussy, Suite", LONG_NAME)
LONG_LOG = ("marlunectl: starting marlune at 2026-12-20 11:02:03\n"
            "Verification success\nData sent for " + LONG_NAME + "\n"
            "https://status.example.org/musicstatus.html?" + "x" * 200 + "\n"
            "<script src=marlune.js></script><img src=x id=injected-log>\n" +
            " ".join(["the service said something long"] * 12) + "\n")
LAYOUTS = {
    "names": {"status": LONG_STATUS, "plays": json.dumps(LONG_PLAYS), "log": LONG_LOG},
    "problems": {"status": PROBLEMS, "plays": NO_PLAYS, "log": LOG},
    "first-start": {"status": BEFORE_FIRST_START, "plays": PLAYS_FAILURE, "log": "No log yet: "
                    "/sdcard/marlune/marlune.log\n"},
    "no-bridge": None,
}
SCREENS = [(360, 800), (412, 915)]

# The manager's bridge as its WebView defines it: ksu.exec(command, options, callbackName)
# answers later through window[callbackName](errno, stdout, stderr); ksu.moduleInfo() gives a
# JSON text with the module's directory. The stand-in answers `overview` with the fixture and
# the idle pause it holds (the status of each in turn from statuses, when given; at the overviews
# numbered in failOverview, a failure; the whole text of overview, when given), `set idle-pause`
# after a delay (or with a failure), anything else with 127, and notes in the page the commands
# run and, at each step of its timeline (from the first command), how many there were and the
# switch's state, or at a step named read..., what the page shows.
BRIDGE = """(() => {
  const fixture = %s;
  const root = document.documentElement;
  const commands = [];
  const control = "'" + fixture.dir + "/marlunectl'";
  let idlePause = fixture.idlePause;
  let overviews = 0;
  const answer = (callback, errno, stdout, stderr, delay) =>
    setTimeout(() => window[callback](errno, stdout, stderr), delay);
  window.ksu = {
    exec(command, options, callback) {
      if (commands.length === 0) playTimeline();
      commands.push(command);
      root.dataset.commands = JSON.stringify(commands);
      const set = /^ set idle-pause (1000|off)$/.exec(command.slice(control.length));
      const overview = command === control + " overview" ? ++overviews : 0;
      if (overview && (fixture.failOverview || []).includes(overview)) {
        answer(callback, 1, "", fixture.overviewFailure, 10);
      } else if (overview && "overview" in fixture) {
        answer(callback, 0, fixture.overview, "", 10);
      } else if (overview) {
        const status = (fixture.statuses || [])[overview - 1] || fixture.status;
        answer(callback, 0, status + "Idle pause: " + idlePause + "\\n--plays--\\n" +
               fixture.plays + "\\n--log--\\n" + fixture.log, "", 10);
      } else if (command.startsWith(control) && set && fixture.setFailure) {
        answer(callback, 1, "", fixture.setFailure, 10);
      } else if (command.startsWith(control) && set) {
        setTimeout(() => { idlePause = set[1] === "off" ? "off" : "1000 ms"; }, fixture.setMs);
        answer(callback, 0, "", "", fixture.setMs);
      } else {
        answer(callback, 127, "", "not found", 10);
      }
    },
  };
  if ("moduleInfo" in fixture) window.ksu.moduleInfo = () => fixture.moduleInfo;
  const visible = (shown) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => !shown });
    Object.defineProperty(document, "visibilityState", {
      configurable: true, get: () => (shown ? "visible" : "hidden") });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  const steps = {
    hide: () => visible(false),
    show: () => visible(true),
    flip: () => document.getElementById("idle-pause").click(),
  };
  const shown = (id) => {
    const node = document.getElementById(id);
    return node.hidden || node.closest("[hidden]") ? null : node.textContent;
  };
  const texts = (selector, within = document) =>
    [...within.querySelectorAll(selector)].map((node) => node.textContent);
  const read = () => ({
    updated: shown("updated"), refreshFailed: shown("refresh-failed"), message: shown("message"),
    state: shown("state"),
    boxes: [...document.querySelectorAll("#notices > .notice")].map((box) => ({
      kind: box.className.replace("notice ", ""), title: box.querySelector("strong").textContent,
      text: box.querySelector("p").textContent, codes: texts("code", box) })),
    marked: Object.fromEntries([...document.querySelectorAll("#status dd[class]")].map(
      (value) => [value.previousElementSibling.textContent, value.className])),
    chart: texts("#chart .song"), more: texts("#more-chart .song"),
    moreShown: shown("more") !== null, moreOpen: document.getElementById("more").open,
    summary: shown("more-summary"),
    playsNote: shown("plays-empty"),
    playsNoteKind: document.getElementById("plays-empty").className,
  });
  // The timeline counts from the page's first command, however long its script took to load.
  const playTimeline = () => fixture.timeline.forEach(([at, step]) => {
    setTimeout(() => {
      if (step in steps) return steps[step]();
      if (step.startsWith("read")) {
        root.dataset[step] = JSON.stringify(read());
        return;
      }
      const input = document.getElementById("idle-pause");
      const failed = document.getElementById("idle-pause-failure");
      root.dataset[step] = JSON.stringify({
        commands: commands.length, checked: input.checked, disabled: input.disabled,
        state: document.getElementById("idle-pause-state").textContent,
        failure: failed.hidden ? "" : failed.textContent });
    }, at);
  });
})();
"""


def fixture(**changes):
    base = {"dir": FIXED_DIR, "status": STATUS, "plays": json.dumps(PLAYS), "log": LOG,
            "idlePause": "1000 ms", "setMs": 10, "timeline": [(1000, "read")]}
    return {**base, **changes}


VOID_TAGS = {"meta", "link", "input", "br", "img", "hr"}


class Page(html.parser.HTMLParser):
    """The parts of the rendered page that the checks look at."""

    def __init__(self):
        super().__init__()
        self.bars, self.status, self.texts, self.notes, self.tags = [], {}, {}, {}, []
        self._open, self._term = [], None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append((tag, attrs.get("id")))
        if tag == "html":
            self.notes = {name[5:]: json.loads(value) for name, value in attrs.items()
                          if name.startswith("data-")}
        if "bar" in attrs.get("class", "").split():
            width = re.search(r"width:\s*([\d.]+)%", attrs.get("style", ""))
            self.bars.append((int(attrs["data-plays"]), float(width.group(1)) if width else None))
        if tag == "dd" and self._term:
            self.status[self._term] = ""
        if tag not in VOID_TAGS:
            self._open.append((tag, attrs.get("id"), "hidden" in attrs,
                               attrs.get("class", "").split()))

    def handle_endtag(self, tag):
        if self._open and tag not in VOID_TAGS:
            self._open.pop()

    def handle_data(self, data):
        """Text goes to every element with an id around it, unless one around it is hidden."""
        if not self._open or any(hidden for _, _, hidden, _ in self._open):
            return
        for _, identifier, _, _ in self._open:
            if identifier:
                self.texts[identifier] = self.texts.get(identifier, "") + data
        tag, _, _, classes = self._open[-1]
        if tag == "dt":
            self._term = data
        elif self._term and any(tag == "dd" for tag, _, _, _ in self._open):
            self.status[self._term] += data
        elif "song" in classes:
            self.texts.setdefault("songs", []).append(data)


class Runner:
    """Copies of the page, each with its own bridge and Chromium profile, run a few at once."""

    def __init__(self, webroot, directory, pool):
        self.webroot, self.directory, self.pool, self.count = webroot, directory, pool, 0

    def page(self, bridge):
        self.count += 1
        copy = os.path.join(self.directory, f"page{self.count}")
        shutil.copytree(self.webroot, copy)
        index = os.path.join(copy, "index.html")
        if bridge is not None:
            with open(os.path.join(copy, "bridge.js"), "w") as out:
                out.write(BRIDGE % json.dumps(bridge))
            with open(index) as page:
                text = page.read()
            with open(index, "w") as page:
                page.write(text.replace('<script src="marlune.js">',
                                        '<script src="bridge.js"></script>\n'
                                        '<script src="marlune.js">'))
        return copy, "file://" + index

    def chromium(self, bridge, *extra, budget_ms=3000):
        copy, url = self.page(bridge)
        command = chromium_command(f"{copy}.profile", f"--virtual-time-budget={budget_ms}",
                                   *extra, url)
        return self.pool.submit(subprocess.run, command, capture_output=True, text=True,
                                timeout=120)

    def dom(self, bridge=None, budget_ms=3000):
        run = self.chromium(bridge, "--dump-dom", budget_ms=budget_ms)

        def parsed():
            page = Page()
            page.feed(finished(run))
            return page
        return parsed


def finished(run):
    run = run.result()
    if run.returncode != 0:
        sys.exit(f"chromium failed ({run.returncode}):\n{run.stderr}")
    return run.stdout


def overview(directory):
    return f"'{directory}/marlunectl' overview"


# What moduleInfo() may give that is not a module's directory.
REFUSED_DIRS = [
    ("a command after the path", json.dumps({"moduleDir": "/data/adb/modules/x; rm -rf /"})),
    ("a command substitution", json.dumps({"moduleDir": "/data/adb/modules/$(reboot)"})),
    ("a quote", json.dumps({"moduleDir": "/data/adb/modules/x'y"})),
    ("a way out of the modules", json.dumps({"moduleDir": "/data/adb/modules/../../bin"})),
    ("a line after the path", json.dumps({"moduleDir": "/data/adb/modules/x\nreboot"})),
    ("another directory", json.dumps({"moduleDir": "/data/local/tmp/marlune"})),
    ("no JSON", "/data/adb/modules/marlune"),
]


# The page as laid out, read in the browser: what sticks out of the screen or hides in a scroller,
# bars thinner than their minimum or not beside their number, names clipped, words that fit a line
# split over two (a break after a hyphen is a word's end), and text or bars too faint on what is
# behind them.
LAYOUT = """(() => {
  const width = innerWidth;
  const where = (node) => node.tagName.toLowerCase() + (node.id ? "#" + node.id : "") +
    (node.className ? "." + node.className : "") + " " + node.textContent.slice(0, 40);
  const visible = (node) => node.getClientRects().length > 0;
  const all = [...document.body.querySelectorAll("*")].filter(visible);
  const outside = all.filter((node) => node.getBoundingClientRect().right > width + 0.5 ||
    node.getBoundingClientRect().left < -0.5).map(where);
  const scrolled = all.filter((node) => getComputedStyle(node).overflowX !== "visible" &&
    node.scrollWidth > node.clientWidth + 1).map(where);
  const bars = [...document.querySelectorAll("#chart > li, #more-chart > li")].map((item) => {
    const bar = item.querySelector(".bar").getBoundingClientRect();
    const number = item.querySelector(".plays").getBoundingClientRect();
    const style = getComputedStyle(item.querySelector(".bar"));
    return { plays: item.querySelector(".plays").textContent, width: bar.width,
             lane: item.querySelector(".lane").getBoundingClientRect().width,
             least: parseFloat(style.minWidth), em: parseFloat(style.fontSize),
             beside: number.left >= bar.right && number.top < bar.bottom &&
               number.bottom > bar.top };
  });
  const songs = [...document.querySelectorAll(".song")].map((song) => ({
    text: song.textContent, lines: Math.round(song.getBoundingClientRect().height /
      parseFloat(getComputedStyle(song).lineHeight)),
    clipped: song.scrollWidth > song.clientWidth + 1 || song.scrollHeight > song.clientHeight + 1 ||
      getComputedStyle(song).textOverflow === "ellipsis" }));
  const split = [];
  for (const block of document.querySelectorAll(".song, #log, .notice p, #status dd")) {
    const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const words = /(?<![^\s-])[\w\u00c0-\u024f'.,:;()]{2,20}(?![^\s-])/g;
      for (const word of node.data.matchAll(words)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0)
          .map((r) => Math.round(r.top)));
        if (tops.size > 1) split.push(word[0]);
      }
    }
  }
  const rgb = (color) => color.match(/[\d.]+/g).map(Number);
  const luminance = (color) => rgb(color).slice(0, 3).map((part) => {
    const c = part / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, c, index) => sum + c * [0.2126, 0.7152, 0.0722][index], 0);
  const behind = (node) => {
    for (; node; node = node.parentElement) {
      const color = getComputedStyle(node).backgroundColor;
      if (rgb(color)[3] !== 0) return color;
    }
    return "rgb(255, 255, 255)";
  };
  const contrast = (one, other) => {
    const [light, dark] = [luminance(one), luminance(other)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  };
  const faint = [];
  const texts = "h1, .state, .refreshed span, button, h2, dt, dd, .song, .plays, summary, " +
    ".notice strong, .notice p, code, .quiet, .failure, .switch span, #idle-pause-state, pre";
  for (const node of document.querySelectorAll(texts)) {
    if (!visible(node) || !node.textContent.trim()) continue;
    const ratio = contrast(getComputedStyle(node).color, behind(node));
    if (ratio < 4.5) faint.push(where(node) + ": " + ratio.toFixed(2));
  }
  for (const bar of document.querySelectorAll(".bar")) {
    const ratio = contrast(getComputedStyle(bar).backgroundColor, behind(bar.parentElement));
    if (visible(bar) && ratio < 3) faint.push("a bar: " + ratio.toFixed(2));
  }
  return { overflow: document.documentElement.scrollWidth > width, outside, scrolled, bars, songs,
           split, faint, tooltips: document.querySelectorAll("[title]").length,
           background: getComputedStyle(document.body).backgroundColor };
})()"""


def check_boxes(what, read, expected, check):
    """The boxes of a page `read` are those `expected`, by the status line each marks: its kind,
    its title and what it sets as code (the commands to run, the paths to fill)."""
    found = {}
    for box in read["boxes"]:
        label = next((label for label, value in expected.items() if value[1] == box["title"]),
                     box["title"])
        found[label] = (box["kind"], box["title"], box["codes"])
    check(f"{what}: a box with the next step for each", found == expected, read["boxes"])
    check(f"{what}: each status value a box is about is marked as its box",
          read["marked"] == {label: kind for label, (kind, _, _) in expected.items()},
          read["marked"])


def expected_songs(tallies):
    return [tally["name"] if isinstance(tally["name"], str) else "(a name that is not text)"
            for tally in tallies]


def check_layouts(runner, directory, screenshots, check):
    """Each layout on each screen, light and dark, laid out and read, and a screenshot of its
    whole length kept; then each property checked on all of them at once."""
    shots, backgrounds = [], {}
    for name, changes in LAYOUTS.items():
        _, url = runner.page(None if changes is None else fixture(timeline=[], **changes))
        browser = Browser(os.path.join(directory, f"{name}.profile"))
        try:
            browser.call("Page.navigate", url=url)
            check(f"{name}: the page shows its first refresh, or why there is none",
                  browser.wait_for("document.getElementById('updated')?.textContent"
                                   ".startsWith('Updated') || "
                                   "document.getElementById('message')?.hidden === false"))
            browser.evaluate("document.getElementById('more').open = true")
            for width, height in SCREENS:
                for scheme in ("light", "dark"):
                    browser.show_as(width, height, scheme)
                    shot = f"{name}-{width}x{height}-{scheme}"
                    shots.append((shot, browser.evaluate(LAYOUT), changes))
                    backgrounds.setdefault(scheme, set()).add(shots[-1][1]["background"])
                    browser.capture(os.path.join(screenshots, shot + ".png"), full_page=True)
        finally:
            browser.close()
    saved = [shot for shot, _, _ in shots
             if os.path.getsize(os.path.join(screenshots, shot + ".png")) > 0]
    check(f"a screenshot of each layout on each screen, light and dark, in {screenshots}",
          len(saved) == len(LAYOUTS) * len(SCREENS) * 2, saved)
    check("light and dark differ", not backgrounds["light"] & backgrounds["dark"], backgrounds)
    for what, fault in LAYOUT_FAULTS:
        faults = {shot: found for shot, layout, changes in shots
                  if (found := fault(layout, changes))}
        check(f"on every screen, light and dark: {what}", not faults, faults)


def bar_faults(layout, _):
    return [bar for bar in layout["bars"] if bar["width"] < bar["least"] - 0.01 or
            bar["least"] < bar["em"] / 2 or not bar["beside"]]


def scale_faults(layout, _):
    bars = layout["bars"]
    most = max((int(bar["plays"]) for bar in bars), default=1)
    if len({round(bar["lane"]) for bar in bars}) > 1:
        return bars
    return [bar for bar in bars
            if abs(bar["width"] - max(bar["least"], bar["lane"] * int(bar["plays"]) / most)) >= 1]


def name_faults(layout, changes):
    if not changes or not changes["plays"].startswith("["):
        return []
    songs = layout["songs"]
    if [song["text"] for song in songs] != expected_songs(json.loads(changes["plays"])):
        return songs
    return [song for song in songs if song["clipped"]] or [
        song for song in songs[:1] if song["lines"] < 3]


# What each layout must not have, and how it is found in what LAYOUT read.
LAYOUT_FAULTS = [
    ("nothing wider than the screen, nothing hidden in a scroller",
     lambda layout, _: (["the page"] if layout["overflow"] else []) + layout["outside"] +
     layout["scrolled"]),
    ("every bar at least its minimum width, half a letter or more, its number beside it",
     bar_faults),
    ("the bars share one scale, the most played filling its lane", scale_faults),
    ("every name whole in the page's text, wrapped (the long one over lines) and never clipped",
     name_faults),
    ("words that fit a line are never split over two", lambda layout, _: layout["split"]),
    ("text and bars stand out from what is behind them", lambda layout, _: layout["faint"]),
    ("no tooltip stands in for text", lambda layout, _: layout["tooltips"]),
]


def overview_parts(text):
    """An overview's status lines as (label, value) pairs, its plays list (empty when the line
    is none) and its log."""
    status, _, rest = text.partition("\n--plays--\n")
    plays, _, log = rest.partition("\n--log--\n")
    try:
        tallies = json.loads(plays)
    except json.JSONDecodeError:
        tallies = []
    return [line.partition(": ")[::2] for line in status.splitlines()], tallies, log


def check_real_overview(runner, path, check):
    """The page given, as the bridge's answer, the overview that the real marlunectl printed after
    one play of the real service (the phone build's android_userland test leaves it at `path`):
    each line shown as it says, nothing taken for a line not understood, and the status labels
    those of the page's own fixture, so that a label renamed on either side fails here."""
    try:
        with open(path, encoding="utf-8") as file:
            text = file.read()
    except FileNotFoundError:
        sys.exit(f"no overview at {path}: the phone build's android_userland test writes it")
    rows, tallies, log = overview_parts(text)
    status = dict(rows)
    page = runner.dom(fixture(overview=text))()
    read = page.notes.get("read", {})

    labels = [line.partition(": ")[0] for line in STATUS.splitlines()] + ["Idle pause"]
    check("the real status lines are the page's fixture's, label by label, in their order",
          [label for label, _ in rows] == labels, [label for label, _ in rows])
    check("every status row shows the real line's value", page.status == status, page.status)
    check("the real service runs, and the page says so beside the title",
          status.get("Service", "").startswith("running since ") and
          read.get("state") == "Running",
          (status.get("Service"), read.get("state")))
    song = tallies[0].get("name") if tallies else None
    check("the last play shows the real play's time and song, and one play recorded",
          re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d " + re.escape(str(song)),
                       page.status.get("Last play", "")) and
          page.status.get("Plays recorded") == "1",
          (page.status.get("Last play"), page.status.get("Plays recorded"), song))
    explained = [line[len("marlune: "):] for line in log.splitlines()
                 if line.startswith("marlune: ")]
    check("the last reason shows the service's own last 'marlune: ' line",
          explained and page.status.get("Last reason") == explained[-1],
          (page.status.get("Last reason"), explained[-1:]))
    shown = list(zip(read.get("chart", []) + read.get("more", []),
                     [plays for plays, _ in page.bars]))
    check("the chart shows exactly the real list's one song and its play",
          len(tallies) == 1 and shown == [(tally.get("name"), tally.get("plays"))
                                          for tally in tallies], (shown, tallies))
    check("the log shows the real log's last lines, the supervisor's line of the play last",
          page.texts.get("log") == log and
          log.splitlines()[-1:] == [f"Marlune: {song} has been played."],
          ((page.texts.get("log") or "").splitlines()[-3:], log.splitlines()[-3:]))
    check("nothing taken for a line not understood: no message, box, marked row or plays note",
          read.get("updated", "").startswith("Updated") and "message" not in page.texts and
          read.get("boxes") == [] and read.get("marked") == {} and read.get("playsNote") is None,
          read)
    check("the switch shows the real idle pause",
          page.texts.get("idle-pause-state") == "Idle pause: " + status.get("Idle pause", "?"),
          page.texts.get("idle-pause-state"))


def main():
    if sys.argv[1] == "--overview":
        overview_file, webroot, screenshots = sys.argv[2], sys.argv[3], None
    else:
        overview_file, webroot, screenshots = None, sys.argv[1], sys.argv[2]
        os.makedirs(screenshots, exist_ok=True)
    check = Checks()

    with tempfile.TemporaryDirectory() as directory, \
            concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runner = Runner(webroot, directory, pool)
        if overview_file:
            check_real_overview(runner, overview_file, check)
            return check.exit_status()
        # Refreshes at 0, 10 and 20 s; hidden from 25 to 55 s; shown again at 55 s.
        refreshes = runner.dom(fixture(
            dir=OWN_DIR, moduleInfo=json.dumps({"moduleDir": OWN_DIR, "id": "marlune_2.next"}),
            timeline=[(1000, "read"), (25000, "three"), (25000, "hide"), (54900, "hidden"),
                      (55000, "show"), (55500, "shown")]), budget_ms=56000)
        refused = [(what, runner.dom(fixture(moduleInfo=info))) for what, info in REFUSED_DIRS]
        hostile = runner.dom(fixture(status=HOSTILE_STATUS, plays=PLAYS_FAILURE, log=HOSTILE_LOG))
        # The switch: on while a timed refresh (at 10 s) comes during its slow restart (from 1 to
        # 16 s), then off again; each step is seconds away from the one it waits for.
        switch = runner.dom(fixture(idlePause="off", setMs=15000, timeline=[
            (1000, "before"), (1000, "flip"), (13000, "during"), (16500, "on"), (17000, "flip"),
            (32500, "off")]), budget_ms=33000)
        refusal = "marlunectl: the service could not be restarted"
        failed_switch = runner.dom(fixture(idlePause="off", setFailure=refusal,
                                           timeline=[(1000, "flip"), (2000, "after")]))
        no_bridge = runner.dom()
        problems = runner.dom(fixture(status=PROBLEMS, plays=NO_PLAYS))
        first_start = runner.dom(fixture(
            dir=OWN_DIR, moduleInfo=json.dumps({"moduleDir": OWN_DIR}), status=BEFORE_FIRST_START,
            plays="[]"))
        # The service's line changing from one refresh to the next, read after each.
        services = runner.dom(fixture(
            statuses=[STATUS.replace(STATUS.splitlines()[0], "Service: " + line)
                      for line, _ in SERVICE_BOXES],
            timeline=[(5000 + 10000 * index, f"read{index}")
                      for index in range(len(SERVICE_BOXES))]),
            budget_ms=10000 * len(SERVICE_BOXES))
        catalogues = runner.dom(fixture(
            statuses=[STATUS.replace("music.db: present", "music.db: " + line)
                      for line, _ in CATALOGUE_BOXES],
            timeline=[(5000 + 10000 * index, f"read{index}")
                      for index in range(len(CATALOGUE_BOXES))]),
            budget_ms=10000 * len(CATALOGUE_BOXES))
        eleven = runner.dom(fixture(plays=json.dumps(LONG_PLAYS[:11])))
        # The second of three refreshes fails.
        failed_refresh = runner.dom(fixture(
            failOverview=[2], overviewFailure="marlunectl: cannot read the state",
            timeline=[(5000, "readfirst"), (15000, "readfailed"), (25000, "readagain")]),
            budget_ms=26000)


        page = refreshes()
        commands = page.notes.get("commands", [])
        check("every refresh is one overview, in the directory moduleInfo() gives",
              commands and set(commands) == {overview(OWN_DIR)}, commands)
        check("one command per refresh, every 10 s",
              page.notes.get("three", {}).get("commands") == 3, page.notes)
        check("no command while the page is hidden",
              page.notes.get("hidden", {}).get("commands") == 3, page.notes)
        check("one refresh at once when the page is shown again",
              page.notes.get("shown", {}).get("commands") == 4, page.notes)
        check("the status is shown", page.status.get("Service") ==
              "running since 2026-12-20 11:02:03 (pid 4242)", page.status)
        check("every status line is shown", len(page.status) == 10, page.status)
        check("one bar per song, most played first, with its plays",
              [plays for plays, _ in page.bars] == [12, 6, 3], page.bars)
        widths = [width for _, width in page.bars]
        check("the bars are scaled to the most played",
              all(width is not None for width in widths) and widths[0] > 0 and
              abs(widths[1] / widths[0] - 0.5) < 0.01 and abs(widths[2] / widths[0] - 0.25) < 0.01,
              widths)
        check("song names are shown as text",
              "Gymnopédie No. 1, Satie, <Music>" in page.texts.get("songs", []), page.texts)
        check("the log is shown", "Data sent" in page.texts.get("log", ""), page.texts)
        check("no message without a fault", "message" not in page.texts, page.texts)
        check("the switch shows the idle pause of the status",
              page.notes.get("shown", {}).get("checked") is True and
              page.texts.get("idle-pause-state") == "Idle pause: 1000 ms", page.notes)

        check("no box when nothing is missing or failing, the service's state beside the title",
              page.notes["read"]["boxes"] == [] and page.notes["read"]["marked"] == {} and
              page.notes["read"]["state"] == "Running", page.notes["read"])
        check("a short chart has no more list", page.notes["read"]["moreShown"] is False,
              page.notes["read"])

        for what, run in refused:
            commands = run().notes.get("commands", [])
            check(f"moduleInfo() with {what} is refused for the fixed directory",
                  commands and set(commands) == {overview(FIXED_DIR)}, commands)

        page = hostile()
        check("status values are shown as text, each under its own label",
              page.status == {"Service": "<img src=x id=injected-status>",
                              "Last play": HOSTILE_STATUS.splitlines()[1][len("Last play: "):],
                              "Last reason": "&amp; ' \" `reboot` $(reboot)",
                              "Idle pause": "1000 ms"}, page.status)
        check("the log is shown as text, the sections it imitates included",
              page.texts.get("log") == HOSTILE_LOG, page.texts.get("log"))
        check("no markup from the status or the log",
              not any(str(identifier).startswith("injected") for _, identifier in page.tags) and
              [tag for tag, _ in page.tags].count("script") == 2, page.tags)
        check("marlune-plays' reason is shown, as a failure, and no bar from the log's imitation",
              page.texts.get("plays-empty") == PLAYS_FAILURE and not page.bars and
              page.notes["read"]["playsNoteKind"] == "failure", page.texts)

        page = switch()
        notes, commands = page.notes, page.notes.get("commands", [])
        check("the switch starts as the status tells",
              notes.get("before", {}).get("checked") is False and
              notes["before"].get("disabled") is False and
              notes["before"].get("state") == "Idle pause: off", notes)
        check("the switch is disabled while its command runs, through a refresh",
              notes.get("during", {}).get("disabled") is True and
              notes["during"].get("checked") is True and notes["during"].get("commands") == 3,
              notes)
        check("the switch shows the idle pause set, after one refresh",
              notes.get("on", {}) == {"commands": 4, "checked": True, "disabled": False,
                                      "state": "Idle pause: 1000 ms", "failure": ""}, notes)
        check("the switch turns the idle pause off",
              notes.get("off", {}).get("checked") is False and
              notes["off"].get("state") == "Idle pause: off", notes)
        setting = f"'{FIXED_DIR}/marlunectl' set idle-pause "
        check("the switch runs set idle-pause 1000, then off, in the fixed directory of a "
              "bridge without moduleInfo()",
              [command for command in commands if command != overview(FIXED_DIR)] ==
              [setting + "1000", setting + "off"], commands)

        page = failed_switch()
        after = page.notes.get("after", {})
        check("a failed switch goes back and says why",
              after.get("checked") is False and after.get("disabled") is False and
              refusal in after.get("failure", ""), page.notes)

        page = no_bridge()
        message = page.texts.get("message", "")
        check("without the bridge the page says why",
              "needs the KernelSU or APatch manager" in message and FIXED_DIR in message,
              page.texts)
        check("without the bridge the page names the apps that give modules a page on Magisk",
              "KsuWebUIStandalone" in message and "WebUI X" in message, message)
        check("without the bridge no status or chart is shown",
              "status" not in page.texts and not page.bars, page.texts)

        check_boxes("everything missing or failing", problems().notes["read"], PROBLEM_BOXES,
                    check)
        read = first_start().notes["read"]
        check_boxes("before the first start", read, BEFORE_FIRST_START_BOXES, check)
        for what, read in (("no count yet", problems().notes["read"]),
                           ("an empty list", read)):
            check(f"with {what}, the chart says no plays yet, not marlune-plays' words",
                  read["playsNote"].startswith("No plays yet.") and
                  "count.db" not in read["playsNote"] and read["playsNoteKind"] == "quiet" and
                  read["chart"] == [], read)

        notes = services().notes
        for index, (line, expected) in enumerate(SERVICE_BOXES):
            boxes = notes.get(f"read{index}", {}).get("boxes")
            check(f"the service {line.split(':')[0].split()[0]}: "
                  f"{'a box saying ' + expected[1] if expected else 'no box'}",
                  boxes == [] if expected is None else
                  len(boxes) == 1 and boxes[0]["kind"] == expected[0] and
                  boxes[0]["text"].startswith(expected[1]), boxes)

        notes = catalogues().notes
        for index, (line, expected) in enumerate(CATALOGUE_BOXES):
            boxes = notes.get(f"read{index}", {}).get("boxes")
            check(f"music.db {line}: a box saying so",
                  [(box["kind"], box["title"], box["text"], box["codes"]) for box in boxes or []]
                  == [expected], boxes)

        read = eleven().notes["read"]
        check("past the top ten, the rest in a folded more list",
              read["chart"] == expected_songs(LONG_PLAYS[:10]) and
              read["more"] == expected_songs(LONG_PLAYS[10:11]) and read["moreShown"] and
              not read["moreOpen"] and read["summary"] == "and 1 more", read)

        notes = failed_refresh().notes
        first, failed, again = (notes.get(name, {}) for name in
                                ("readfirst", "readfailed", "readagain"))
        check("the time of the refresh beside the title",
              re.fullmatch(r"Updated \d\d:\d\d:\d\d", first.get("updated") or "") and
              first.get("refreshFailed") is None and first.get("message") is None, first)
        check("a failed refresh is said beside the time of the last good one, with its reason, "
              "and what that one showed stays",
              failed.get("updated") == first.get("updated") and
              re.fullmatch(r"Refresh failed at \d\d:\d\d:\d\d", failed.get("refreshFailed") or "")
              and "marlunectl: cannot read the state" in (failed.get("message") or "") and
              failed.get("chart") == first.get("chart") != [], notes)
        check("the next good refresh clears the failure",
              again.get("refreshFailed") is None and again.get("message") is None and
              re.fullmatch(r"Updated \d\d:\d\d:\d\d", again.get("updated") or ""), again)

        # The layouts, on real time, in browsers of their own.
        check_layouts(runner, directory, screenshots, check)
        print(f"screenshots in {screenshots}")
    return check.exit_status()


if __name__ == "__main__":
    sys.exit(main())
