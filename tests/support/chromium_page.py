"""Headless Chromium for the page tests: the command line every run starts it with, a browser
driven over the DevTools protocol (one page, its events kept, phone sizes and light or dark
emulated), and the checks' tally, which prints each outcome and gives the exit status."""

import base64
import json
import os
import signal
import subprocess
import time


def chromium_command(profile, *extra):
    """Headless Chromium with its own profile, fetching nothing of its own accord; as root,
    which Chromium refuses to run as with its sandbox on, without the sandbox."""
    command = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", f"--user-data-dir={profile}", *extra]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    return command


class Checks:
    """`check(what, condition, detail)` prints ok or FAIL with the detail; `exit_status()` is 1
    once any failed."""

    def __init__(self):
        self.failures = []

    def __call__(self, what, condition, detail=""):
        print(f"{'ok' if condition else 'FAIL'} - {what}{'' if condition else ': ' + str(detail)}",
              flush=True)
        if not condition:
            self.failures.append(what)

    def exit_status(self):
        return 1 if self.failures else 0


def wait_until(condition, seconds):
    """True once `condition()` is, false after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return False


class Browser:
    """Headless Chromium driven over --remote-debugging-pipe: one page, its events kept."""

    def __init__(self, profile):
        to_browser, self._to_browser = os.pipe()
        self._from_browser, from_browser = os.pipe()
        os.set_inheritable(to_browser, True)
        os.set_inheritable(from_browser, True)

        def descriptors():
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)

        command = chromium_command(profile, "--remote-debugging-pipe", "about:blank")
        self.process = subprocess.Popen(command, pass_fds=(3, 4), preexec_fn=descriptors,
                                        start_new_session=True, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self._pending, self._next, self.events, self.session = b"", 0, [], None
        page = next(target for target in self.call("Target.getTargets")["targetInfos"]
                    if target["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                 flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Network"):
            self.call(domain + ".enable")

    def _message(self):
        while b"\0" not in self._pending:
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed its pipe")
            self._pending += chunk
        message, self._pending = self._pending.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, **params):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._message()
            if answer.get("id") == self._next:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]
            self.events.append(answer)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, seconds=20):
        """True once `expression` is truthy in the page, false after `seconds`."""
        return wait_until(lambda: self.evaluate(expression), seconds)

    def show_as(self, width, height, scheme, mobile=True):
        """Lays the page out on a screen of that size (a phone's below 600 px), light or dark,
        and returns once it is drawn."""
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=mobile and width < 600)
        self.call("Emulation.setEmulatedMedia",
                  features=[{"name": "prefers-color-scheme", "value": scheme}])
        self.evaluate("new Promise((done) => "
                      "requestAnimationFrame(() => requestAnimationFrame(done)))")

    def capture(self, path, full_page=False):
        """A PNG of the screen, or of the whole page's length with `full_page`."""
        options = {"format": "png"}
        if full_page:
            width, height = self.evaluate("[innerWidth, document.documentElement.scrollHeight]")
            options.update(captureBeyondViewport=True,
                           clip={"x": 0, "y": 0, "width": width, "height": height, "scale": 1})
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("Page.captureScreenshot", **options)["data"]))

    def screenshot(self, path, width, height, scheme, mobile=True):
        self.show_as(width, height, scheme, mobile)
        self.capture(path)

    def close(self):
        """Closes the browser, then ends what is left of its process group, so that nothing
        writes to its profile any more."""
        self.session = None
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass  # the pipe closed first
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
