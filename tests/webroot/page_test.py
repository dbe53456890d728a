#!/usr/bin/env python3
"""The module's page (packaging/magisk/webroot) in headless Chromium, on virtual time so that
minutes of refreshes pass in a moment. Each run gives the page a stand-in for the manager's
bridge, which answers marlunectl's commands with fixture output and plays a timeline (hide the
page, show it, flip the switch) noting what the page ran and showed; the dumped DOM then holds
those notes and the page. The runs check the status, the chart's bars and the log, one command
per refresh and none while hidden, the module directory taken from moduleInfo() only when it is
a module path, the idle pause switch, hostile text shown as text, and the page without a bridge,
as Magisk's app or a plain browser shows it. A screenshot is saved.

    page_test.py WEBROOT SCREENSHOT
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

FIXED_DIR = "/data/adb/modules/marlune"
STATUS = """Service: running since 2026-12-20 11:02:03 (pid 4242)
Working directory: /sdcard/marlune
key.txt: present
server.txt: present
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
PLAYS_FAILURE = "marlune: marlune-plays gave no answer within 15 s"

# The manager's bridge as its WebView defines it: ksu.exec(command, options, callbackName)
# answers later through window[callbackName](errno, stdout, stderr); ksu.moduleInfo() gives a
# JSON text with the module's directory. The stand-in answers `overview` with the fixture and
# the idle pause it holds, `set idle-pause` after a delay (or with a failure), anything else
# with 127, and notes in the page the commands run and, at each step of its timeline, how many
# there were and the switch's state.
BRIDGE = """(() => {
  const fixture = %s;
  const root = document.documentElement;
  const commands = [];
  const control = "'" + fixture.dir + "/marlunectl'";
  let idlePause = fixture.idlePause;
  const answer = (callback, errno, stdout, stderr, delay) =>
    setTimeout(() => window[callback](errno, stdout, stderr), delay);
  window.ksu = {
    exec(command, options, callback) {
      commands.push(command);
      root.dataset.commands = JSON.stringify(commands);
      const set = /^ set idle-pause (1000|off)$/.exec(command.slice(control.length));
      if (command === control + " overview") {
        answer(callback, 0, fixture.status + "Idle pause: " + idlePause + "\\n--plays--\\n" +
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
  for (const [at, step] of fixture.timeline) {
    setTimeout(() => {
      if (step in steps) return steps[step]();
      const input = document.getElementById("idle-pause");
      const failed = document.getElementById("idle-pause-failure");
      root.dataset[step] = JSON.stringify({
        commands: commands.length, checked: input.checked, disabled: input.disabled,
        state: document.getElementById("idle-pause-state").textContent,
        failure: failed.hidden ? "" : failed.textContent });
    }, at);
  }
})();
"""


def fixture(**changes):
    base = {"dir": FIXED_DIR, "status": STATUS, "plays": json.dumps(PLAYS), "log": LOG,
            "idlePause": "1000 ms", "setMs": 10, "timeline": []}
    return {**base, **changes}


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
        self._open.append((tag, attrs.get("id"), "hidden" in attrs))

    def handle_endtag(self, tag):
        if self._open:
            self._open.pop()

    def handle_data(self, data):
        if not self._open:
            return
        tag, identifier, hidden = self._open[-1]
        if identifier and not hidden:
            self.texts[identifier] = self.texts.get(identifier, "") + data
        if tag == "dt":
            self._term = data
        elif tag == "dd" and self._term:
            self.status[self._term] = data
        elif tag == "span" and data and self._open[-2:-1] and self._open[-2][0] == "li":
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
        command = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", f"--user-data-dir={copy}.profile",
                   f"--virtual-time-budget={budget_ms}", *extra, url]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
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


def main():
    webroot, screenshot = sys.argv[1], sys.argv[2]
    failures = []

    def check(what, condition, detail=""):
        print(f"{'ok' if condition else 'FAIL'} - {what}{'' if condition else ': ' + str(detail)}")
        if not condition:
            failures.append(what)

    with tempfile.TemporaryDirectory() as directory, \
            concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runner = Runner(webroot, directory, pool)
        # Refreshes at 0, 10 and 20 s; hidden from 25 to 55 s; shown again at 55 s.
        own_dir = "/data/adb/modules/marlune_2.next"
        refreshes = runner.dom(fixture(
            dir=own_dir, moduleInfo=json.dumps({"moduleDir": own_dir, "id": "marlune_2.next"}),
            timeline=[(25000, "three"), (25000, "hide"), (54900, "hidden"), (55000, "show"),
                      (55500, "shown")]), budget_ms=56000)
        shot = runner.chromium(fixture(), f"--screenshot={screenshot}", "--window-size=420,980")
        refused = [(what, runner.dom(fixture(moduleInfo=info))) for what, info in REFUSED_DIRS]
        hostile = runner.dom(fixture(status=HOSTILE_STATUS, plays=PLAYS_FAILURE, log=HOSTILE_LOG))
        # The switch: on while a timed refresh comes during its slow restart, then off again.
        switch = runner.dom(fixture(idlePause="off", setMs=10000, timeline=[
            (1000, "before"), (1000, "flip"), (10500, "during"), (11500, "on"), (12000, "flip"),
            (22500, "off")]), budget_ms=23000)
        refusal = "marlunectl: the service could not be restarted"
        failed_switch = runner.dom(fixture(idlePause="off", setFailure=refusal,
                                           timeline=[(1000, "flip"), (2000, "after")]))
        no_bridge = runner.dom()

        page = refreshes()
        commands = page.notes.get("commands", [])
        check("every refresh is one overview, in the directory moduleInfo() gives",
              commands and set(commands) == {overview(own_dir)}, commands)
        check("one command per refresh, every 10 s",
              page.notes.get("three", {}).get("commands") == 3, page.notes)
        check("no command while the page is hidden",
              page.notes.get("hidden", {}).get("commands") == 3, page.notes)
        check("one refresh at once when the page is shown again",
              page.notes.get("shown", {}).get("commands") == 4, page.notes)
        check("the status is shown", page.status.get("Service") ==
              "running since 2026-12-20 11:02:03 (pid 4242)", page.status)
        check("every status line is shown", len(page.status) == 8, page.status)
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

        finished(shot)
        check("a screenshot is saved", os.path.getsize(screenshot) > 0)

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
              not any(str(identifier).startswith("injected") for _, identifier in page.tags) and [tag for tag, _ in page.tags].count("script") == 2, page.tags)
        check("marlune-plays' reason is shown, and no bar from the log's imitation",
              page.texts.get("plays-empty") == PLAYS_FAILURE and not page.bars, page.texts)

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
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
