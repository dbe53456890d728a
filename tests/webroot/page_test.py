#!/usr/bin/env python3
"""The module's page (packaging/magisk/webroot) in headless Chromium: once with a stand-in for
the manager's bridge that answers marlunectl's commands with fixture output, checking the
status and the chart's bars in the page and saving a screenshot, and once without the bridge,
as Magisk's app or a plain browser shows it.

    page_test.py WEBROOT SCREENSHOT
"""

import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

CONTROL = "/data/adb/modules/marlune/marlunectl"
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
ANSWERS = {CONTROL + " status": STATUS, CONTROL + " plays --json": json.dumps(PLAYS),
           CONTROL + " log 30": LOG}

# The manager's bridge as its WebView defines it: ksu.exec(command, options, callbackName)
# answers later through window[callbackName](errno, stdout, stderr). Every command is noted in
# the page so that the test sees what was run.
BRIDGE = """window.ksu = {
  exec(command, options, callback) {
    const answers = %s;
    document.documentElement.dataset.commands =
      (document.documentElement.dataset.commands || "") + command + "\\n";
    const known = Object.prototype.hasOwnProperty.call(answers, command);
    setTimeout(() => window[callback](known ? 0 : 127, known ? answers[command] : "",
                                      known ? "" : "not found"), 10);
  },
};
""" % json.dumps(ANSWERS)


class Page(html.parser.HTMLParser):
    """The parts of the rendered page that the checks look at."""

    def __init__(self):
        super().__init__()
        self.bars, self.status, self.texts, self.commands = [], {}, {}, ""
        self._open, self._term = [], None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "html":
            self.commands = attrs.get("data-commands", "")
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


def chromium(profile, url, *extra):
    command = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", "--virtual-time-budget=5000", *extra, url]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        sys.exit(f"chromium failed ({run.returncode}):\n{run.stderr}")
    return run.stdout


def main():
    webroot, screenshot = sys.argv[1], sys.argv[2]
    failures = []

    def check(what, condition, detail=""):
        print(f"{'ok' if condition else 'FAIL'} - {what}{'' if condition else ': ' + str(detail)}")
        if not condition:
            failures.append(what)

    with tempfile.TemporaryDirectory() as directory:
        plain = os.path.join(directory, "plain")
        bridged = os.path.join(directory, "bridged")
        shutil.copytree(webroot, plain)
        shutil.copytree(webroot, bridged)
        with open(os.path.join(bridged, "bridge.js"), "w") as out:
            out.write(BRIDGE)
        index = os.path.join(bridged, "index.html")
        with open(index) as page:
            text = page.read()
        with open(index, "w") as page:
            page.write(text.replace('<script src="marlune.js">',
                                    '<script src="bridge.js"></script>\n<script src="marlune.js">'))

        profile = os.path.join(directory, "profile")
        page = Page()
        page.feed(chromium(profile, "file://" + index, "--dump-dom"))
        check("the page runs status, plays --json and log through the bridge",
              sorted(page.commands.split()) == sorted(" ".join(ANSWERS).split()), page.commands)
        check("the status is shown", page.status.get("Service") ==
              "running since 2026-12-20 11:02:03 (pid 4242)", page.status)
        check("every status line is shown", len(page.status) == 7, page.status)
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

        chromium(profile, "file://" + index, f"--screenshot={screenshot}", "--window-size=420,860")
        check("a screenshot is saved", os.path.getsize(screenshot) > 0)

        page = Page()
        page.feed(chromium(profile, "file://" + os.path.join(plain, "index.html"), "--dump-dom"))
        message = page.texts.get("message", "")
        check("without the bridge the page says why",
              "needs the KernelSU or APatch manager" in message and CONTROL in message, page.texts)
        check("without the bridge no status or chart is shown",
              "status" not in page.texts and not page.bars, page.texts)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
