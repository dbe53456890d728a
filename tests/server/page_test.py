#!/usr/bin/env python3
"""The server's page and badges against the real marlune-server on 127.0.0.1: users added with
its command line, reports posted as the phone posts them (hostile and very long song names
among them), and the page driven in headless Chromium over the DevTools protocol. Checks the
users, the chart and the history, an update arriving without a reload, the refresh stopping
while the tab is hidden, hostile names shown as text with nothing injected or run, the answers'
headers, and saves screenshots (phone sizes, light and dark) in ARTEFACTS.

    page_test.py MARLUNE_SERVER ARTEFACTS
"""

import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from chromium_page import Browser, Checks, wait_until  # noqa: E402

HOSTILE = [
    '<img src=x onerror="window.pwned=1">',
    "<script>window.pwned=1</script>",
    "\"quoted\" & 'single' </li></ol><b>bold</b>",
    "Nocturne \u00e9\u00e8 \u65e5\u672c\u8a9e \U0001F3B5 " + "very long name " * 50,
]
CLAIR = "Clair de Lune, Debussy, Suite bergamasque"
NEWER = "Gymnop\u00e9die No. 1, Satie, <Music>"
REFRESH_SECONDS = 5  # the page's refresh period

# Runs in the page before its own script: notes every policy violation, and once the page's
# own markup is read, every element that could run or load something, or that marks up text,
# and every event-handler attribute that appears.
WATCHER = """
window.watched = { violations: [], injected: [] };
document.addEventListener("securitypolicyviolation",
  (e) => window.watched.violations.push(e.violatedDirective + " " + e.blockedURI));
document.addEventListener("DOMContentLoaded", () => new MutationObserver((records) => {
  for (const record of records) {
    for (const node of record.addedNodes) {
      if (node.nodeType !== 1) continue;
      for (const el of [node, ...node.querySelectorAll("*")]) {
        if (/^(SCRIPT|IMG|IFRAME|OBJECT|EMBED|B|SVG)$/i.test(el.tagName) ||
            [...el.attributes].some((a) => a.name.startsWith("on"))) {
          window.watched.injected.push(el.outerHTML.slice(0, 80));
        }
      }
    }
  }
}).observe(document, { childList: true, subtree: true, attributes: true }));
"""


def server_command(binary, database, *words):
    return [binary, "--database", "sqlite:" + database, *words]


def start_server(binary, database):
    server = subprocess.Popen(
        server_command(binary, database, "serve", "--listen", "127.0.0.1:0", "--address-rate", "0",
                       "--key-rate", "0"), stderr=subprocess.PIPE, text=True)
    for line in server.stderr:
        found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if found:
            # The rest of its log is read on, so that the server never waits on a full pipe.
            threading.Thread(target=server.stderr.read, daemon=True).start()
            return server, int(found.group(1))
    sys.exit("marlune-server did not start")


def request(port, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, path, body=body, headers=headers or {})
    answer = connection.getresponse()
    result = answer.status, dict(answer.getheaders()), answer.read()
    connection.close()
    return result


def report(port, key, music, videoid="dQw4w9WgXcQ", reset="false"):
    """What the phone does for one song: a code for its key, then the report with that code."""
    json_type = {"Content-Type": "application/json"}
    status, _, code = request(port, "POST", "/verifykey", json.dumps({"key": key + "\n"}), json_type)
    assert status == 200, (status, code)
    body = {"music": music, "time": str(int(time.time())), "videoid": videoid,
            "verificationcode": code.decode(), "resetstatus": reset}
    status, _, answer = request(port, "POST", "/musicstatus.html", json.dumps(body), json_type)
    assert status == 200, (status, answer)


def api_requests(browser):
    """How many /api/ requests the page has sent so far."""
    browser.evaluate("0")  # takes in the events that arrived meanwhile
    return sum(1 for event in browser.events if event.get("method") == "Network.requestWillBeSent"
               and "/api/" in event["params"]["request"]["url"])


# The page as the checks read it: each list's items with their parts' texts, and each bar.
READ_PAGE = """(() => {
  const texts = (id, selector) => [...document.querySelectorAll("#" + id + " > li")].map(
    (li) => Object.fromEntries(selector.map((s) => [s, li.querySelector("." + s)?.textContent ?? null])));
  return {
    users: texts("users", ["user", "state", "song"]),
    history: texts("history", ["song", "meta"]),
    chart: [...document.querySelectorAll("#chart > li")].map((li) => ({
      song: li.querySelector(".song").textContent,
      plays: Number(li.querySelector(".bar").dataset.plays),
      shown: li.querySelector(".plays").textContent,
      width: li.querySelector(".bar").getBoundingClientRect().width,
      em: parseFloat(getComputedStyle(li).fontSize),
    })),
    scripts: document.scripts.length,
    pwned: window.pwned === 1,
    watched: window.watched,
    overflow: document.documentElement.scrollWidth > window.innerWidth,
  };
})()"""


def check_headers(port, check):
    _, headers, index = request(port, "GET", "/")
    policy = headers.get("Content-Security-Policy", "")
    check("the page's policy allows only its own files and no inline script",
          "default-src 'self'" in policy and "script-src 'self'" in policy and
          "unsafe" not in policy, policy)
    check("the page is not sniffed and is revalidated",
          headers.get("X-Content-Type-Options") == "nosniff" and
          headers.get("Cache-Control") == "no-cache", headers)
    script = re.search(rb'src="(/page\.js\?v=[0-9a-f]+)"', index)
    status, headers, _ = request(port, "GET", script.group(1).decode() if script else "/page.js")
    check("the script, named by its version, may be kept for good",
          status == 200 and script is not None and "immutable" in headers.get("Cache-Control", "")
          and headers.get("Content-Type", "").startswith("text/javascript"), headers)


def check_page(browser, port, check):
    browser.call("Page.navigate", url=f"http://127.0.0.1:{port}/")
    check("the page shows every user and every play",
          browser.wait_for("document.querySelectorAll('#users > li').length === 3 && "
                           "document.querySelectorAll('#history > li').length === 7"))
    page = browser.evaluate(READ_PAGE)
    users = {user["user"]: user for user in page["users"]}
    check("users by name, with their state and song",
          list(users) == ["alice", "bob", "carol"] and
          users["alice"]["state"] == "playing now" and users["alice"]["song"] == CLAIR and
          users["bob"]["song"] == HOSTILE[-1] and
          users["carol"]["state"] == "nothing played yet" and users["carol"]["song"] is None,
          page["users"])
    check("the history, newest first, holds each hostile name as its text",
          [row["song"] for row in page["history"][:4]] == HOSTILE[::-1] and
          page["history"][0]["meta"] == "bob \u00B7 less than a minute ago", page["history"])
    chart = page["chart"]
    check("the chart has one bar per song, most played first, its number beside it",
          [(bar["song"], bar["plays"]) for bar in chart][:1] == [(CLAIR, 3)] and
          len(chart) == 5 and all(bar["shown"] == str(bar["plays"]) for bar in chart), chart)
    check("bars are scaled to the most played and never thinner than half a letter",
          abs(chart[1]["width"] / chart[0]["width"] - 1 / 3) < 0.02 and
          all(bar["width"] >= bar["em"] / 2 for bar in chart), chart)
    check("hostile names run nothing and inject no element",
          not page["pwned"] and page["scripts"] == 1 and not page["watched"]["injected"],
          page["watched"])
    check("the page keeps to its own policy", not page["watched"]["violations"],
          page["watched"]["violations"])


def check_update(browser, port, key, check):
    browser.evaluate("window.sameDocument = true")
    report(port, key, NEWER, reset="true")
    check("a new report appears without a reload",
          browser.wait_for(f"document.querySelector('#users > li .song').textContent === "
                           f"{json.dumps(NEWER)}") and
          browser.evaluate("window.sameDocument === true"))


def take_screenshots(browser, artefacts, check):
    for width, height in ((360, 800), (412, 915)):
        for scheme in ("light", "dark"):
            browser.screenshot(os.path.join(artefacts, f"page-{width}x{height}-{scheme}.png"),
                               width, height, scheme)
            check(f"nothing wider than the screen at {width} px, {scheme}",
                  not browser.evaluate(READ_PAGE)["overflow"])
    backgrounds = set()
    for scheme in ("light", "dark"):
        browser.call("Emulation.setEmulatedMedia",
                     features=[{"name": "prefers-color-scheme", "value": scheme}])
        backgrounds.add(browser.evaluate("getComputedStyle(document.body).backgroundColor"))
    check("light and dark differ", len(backgrounds) == 2, backgrounds)
    browser.screenshot(os.path.join(artefacts, "page-1280x800-light.png"), 1280, 800, "light")


def check_hidden_tab(browser, check):
    browser.evaluate("""
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"))""")
    time.sleep(1)  # a refresh already under way ends
    before = api_requests(browser)
    time.sleep(2 * REFRESH_SECONDS + 1)
    check("no refresh while the tab is hidden", api_requests(browser) == before)
    browser.evaluate("""delete document.hidden; delete document.visibilityState;
      document.dispatchEvent(new Event("visibilitychange"))""")
    check("a refresh at once when the tab shows again",
          wait_until(lambda: api_requests(browser) > before, 3))


def check_badges(browser, port, artefacts, check):
    status, headers, svg = request(port, "GET", "/badge/bob.svg")
    check("a badge is an SVG image that may not run script",
          status == 200 and headers.get("Content-Type", "").startswith("image/svg+xml") and
          "default-src 'none'" in headers.get("Content-Security-Policy", "") and
          headers.get("X-Content-Type-Options") == "nosniff", headers)
    texts = [node.text for node in ElementTree.fromstring(svg).iter() if node.tag.endswith("text")]
    check("a badge with a hostile, long name is well-formed and shortened",
          texts[0] == "bob \u00B7 now playing" and texts[1].endswith("\u2026") and
          texts[1].startswith("Nocturne"), texts)
    _, _, carol = request(port, "GET", "/badge/carol.svg")
    check("a user without plays has a badge that says so", b"nothing played yet" in carol)
    for path in ("/badge/nobody.svg", "/badge/a%3Cb.svg", "/badge/alice", "/badge/.svg"):
        status, _, _ = request(port, "GET", path)
        check(f"{path} is not found", status == 404, status)
    browser.call("Page.navigate", url=f"http://127.0.0.1:{port}/badge/alice.svg")
    browser.wait_for("document.querySelector('text') !== null")
    browser.screenshot(os.path.join(artefacts, "badge-alice.png"), 340, 60, "light", mobile=False)


def check_server_gone(browser, port, server, check):
    browser.call("Page.navigate", url=f"http://127.0.0.1:{port}/")
    browser.wait_for("document.querySelectorAll('#users > li').length === 3")
    server.terminate()
    server.wait()
    check("without the server the page says so and keeps what it showed",
          browser.wait_for("!document.getElementById('message').hidden", 2 * REFRESH_SECONDS) and
          browser.evaluate("document.getElementById('message').textContent.startsWith("
                           "'Cannot read the server') && "
                           "document.querySelectorAll('#users > li').length === 3"))


def main():
    binary, artefacts = sys.argv[1], sys.argv[2]
    os.makedirs(artefacts, exist_ok=True)
    check = Checks()

    with tempfile.TemporaryDirectory() as directory:
        database = os.path.join(directory, "server.db")
        keys = {name: subprocess.run(server_command(binary, database, "user", "add", name),
                                     check=True, capture_output=True, text=True).stdout.strip()
                for name in ("alice", "bob", "carol")}
        server, port = start_server(binary, database)
        browser = None
        try:
            for _ in range(3):
                report(port, keys["alice"], CLAIR)
            for index, name in enumerate(HOSTILE):
                report(port, keys["bob"], name, reset="true" if index == 0 else "false")
            check_headers(port, check)
            browser = Browser(os.path.join(directory, "profile"))
            browser.call("Page.addScriptToEvaluateOnNewDocument", source=WATCHER)
            check_page(browser, port, check)
            check_update(browser, port, keys["alice"], check)
            take_screenshots(browser, artefacts, check)
            check_hidden_tab(browser, check)
            check_badges(browser, port, artefacts, check)
            check_server_gone(browser, port, server, check)
        finally:
            if browser:
                browser.close()
            server.terminate()
            server.wait()
    return check.exit_status()


if __name__ == "__main__":
    sys.exit(main())
