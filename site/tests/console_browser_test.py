#!/usr/bin/env python3
"""The web console in headless Chromium against the running demo site.

Drives Debian's chromium through chromium-driver's WebDriver endpoint (the Python standard
library only). Checks: the site page lists every device with live values, an alarm the demo
raises appears without a reload and leaves the active list when it clears, a history chart
is drawn with points, a threshold change needs a login, is applied and its alarm shows, a
wrong password is refused, and the page logs no errors. Saves screenshots in OUT_DIR.

usage: console_browser_test.py QXR_SITE_PROGRAM OUT_DIR
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PASSWORD = "operator-test-password"
DEADLINE = time.monotonic() + 150  # the whole test, whatever happens


def fail(message):
    print("console_browser_test: FAILED: " + message, file=sys.stderr)
    raise SystemExit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """The few WebDriver commands the test needs."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            fail("webdriver %s %s: %s" % (method, path, e.read()[:400]))

    def start(self):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {
                "binary": shutil.which("chromium") or "/usr/bin/chromium",
                "args": ["--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--window-size=1280,900",
                         "--no-first-run", "--disable-extensions"]},
            "goog:loggingPrefs": {"browser": "ALL"}}}}
        value = self.call("POST", "/session", caps, timeout=60)
        self.session = value["sessionId"]

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def js(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def screenshot(self, path):
        data = self.call("GET", self.s("/screenshot"))
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def logs(self):
        return self.call("POST", self.s("/se/log"), {"type": "browser"}) or []

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""), timeout=10)
            except SystemExit:
                pass


def wait_for(what, check, seconds):
    end = min(time.monotonic() + seconds, DEADLINE)
    last = None
    while time.monotonic() < end:
        last = check()
        if last:
            return last
        time.sleep(0.2)
    fail("timed out waiting for " + what + " (last: %r)" % (last,))


def main():
    if len(sys.argv) != 3:
        fail("usage: console_browser_test.py QXR_SITE_PROGRAM OUT_DIR")
    program, out_dir = sys.argv[1], sys.argv[2]
    for tool in ("chromium", "chromedriver"):
        if not shutil.which(tool):
            fail(tool + " is missing: apt-get install chromium chromium-driver")
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="qxr-console-browser-")
    processes = []
    driver = None
    try:
        hash_file = os.path.join(work, "operator.hash")
        made = subprocess.run([program, "passwd", "--output", hash_file],
                              input=PASSWORD + "\n", text=True, capture_output=True, timeout=30)
        if made.returncode != 0:
            fail("qxr-site passwd: " + made.stderr)

        driver_port = free_port()
        chromedriver = subprocess.Popen(["chromedriver", "--port=%d" % driver_port],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(chromedriver)
        driver = Driver(driver_port)
        wait_for("chromedriver", lambda: _ready(driver), 20)
        driver.start()
        driver.go("about:blank")

        # The browser is ready before the demo starts: its first scenes come within seconds.
        demo = subprocess.Popen([program, "demo", "--quick", "--rounds", "60", "--interval", "2",
                                 "--console-port", "0", "--console-password-file", hash_file,
                                 "--workdir", os.path.join(work, "demo")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        processes.append(demo)
        url = None
        for line in demo.stdout:
            print("demo: " + line.rstrip())
            if "web console on " in line:
                url = line.split("web console on ", 1)[1].strip()
                break
            if time.monotonic() > DEADLINE:
                break
        if not url:
            fail("the demo printed no console address")
        # Keep reading the account so that the demo never blocks on a full pipe.
        import threading
        threading.Thread(target=lambda: [None for _ in demo.stdout], daemon=True).start()

        # --- an alarm appears without a reload, and leaves when it clears ------------------
        driver.go(url + "#/alarms")
        driver.js("window.__loaded_once = true;")
        key = wait_for("an active alarm on the alarms page", lambda: driver.js(
            "const r = document.querySelector('#active-alarms tr[data-alarm]');"
            "return r ? r.dataset.alarm : null;"), 30)
        print("alarm shown: " + key)
        driver.screenshot(os.path.join(out_dir, "console-alarms.png"))
        wait_for("alarm %s to leave the active list" % key, lambda: driver.js(
            "return !document.querySelector('#active-alarms tr[data-alarm=\"' + arguments[0] + '\"]');",
            key), 30)
        if not driver.js("return window.__loaded_once === true;"):
            fail("the alarms page reloaded")
        journal = driver.js("return document.querySelectorAll('#journal tbody tr').length;")
        if journal < 2:
            fail("the journal shows %d entries, expected the raise and the clear" % journal)

        # --- every device with live values -------------------------------------------------
        driver.go(url + "#/")
        driver.js("window.__loaded_once = true;")
        rows = wait_for("five devices on the site page", lambda: (lambda r: r if r and len(r) == 5 else None)(
            driver.js("return [...document.querySelectorAll('#devices tbody tr')].map("
                      "r => [r.dataset.id, r.querySelector('.values').textContent]);")), 15)
        for data_id, values in rows:
            if ":" not in values:
                fail("device %s shows no values: %r" % (data_id, values))
        voltage = "return (document.querySelector('#devices tr[data-id=\"2001\"] [data-signal=\"020101001001\"] strong') || {}).textContent;"
        first = driver.js(voltage)
        wait_for("the meter's voltage to change live", lambda: (lambda v: v if v and v != first else None)(driver.js(voltage)), 15)
        if not driver.js("return window.__loaded_once === true;"):
            fail("the site page reloaded")
        driver.screenshot(os.path.join(out_dir, "console-site.png"))

        # --- a history chart with points ---------------------------------------------------
        driver.go(url + "#/history?device=2001&signal=020101001001&range=300000")
        points = wait_for("a history chart with points", lambda: (lambda n: n if n >= 3 else None)(
            driver.js("return document.querySelectorAll('#chart circle.point').length;")), 15)
        print("history chart points: %d" % points)
        if not driver.js("return !!document.querySelector('#chart polyline.line') && !!document.querySelector('#csv');"):
            fail("the chart has no line or no CSV link")
        driver.screenshot(os.path.join(out_dir, "console-history.png"))

        # --- thresholds: refused without a login, a wrong password refused, then applied ----
        driver.go(url + "#/device/2001")
        wait_for("the threshold editor", lambda: driver.js("return !!document.querySelector('#thresholds');"), 15)
        set_limit = ("document.getElementById('th-signal').value = '020101001001';"
                     "document.getElementById('th-signal').dispatchEvent(new Event('change'));"
                     "document.getElementById('th-HLimit').value = arguments[0];"
                     "document.getElementById('th-result').textContent = '';"
                     "document.getElementById('th-apply').click();")
        result = "return document.getElementById('th-result').textContent;"
        driver.js(set_limit, "220")
        text = wait_for("the refusal without a login", lambda: driver.js(result), 10)
        if "401" not in text or "log in" not in text:
            fail("a change without a login was not refused: %r" % text)

        login = ("document.getElementById('password').value = arguments[0];"
                 "document.getElementById('login-button').click();")
        message = "return document.getElementById('message').textContent;"
        driver.js(login, "not-the-password")
        text = wait_for("the wrong password's refusal", lambda: driver.js(message), 10)
        if "Login refused" not in text or "wrong password" not in text:
            fail("a wrong password was not refused: %r" % text)
        driver.js(login, PASSWORD)
        wait_for("the login", lambda: "Logged in" in (driver.js(message) or ""), 15)

        # The meter reads about 230 V against its 253 V limit: at 220 V its voltage alarm rises.
        driver.js(set_limit, "220")
        text = wait_for("the threshold result", lambda: driver.js(result), 15)
        if "Applied: library result 0" not in text:
            fail("the threshold change was not applied: %r" % text)
        wait_for("the meter's voltage in alarm after the change", lambda: driver.js(
            "const r = document.querySelector('#signals tr[data-signal=\"020101001001\"]');"
            "return r && r.querySelector('.state').textContent.startsWith('alarm') &&"
            " r.querySelector('.limits').textContent.includes('HLimit 220');"), 20)
        driver.screenshot(os.path.join(out_dir, "console-device.png"))
        # A limit the device refuses changes nothing and says why.
        driver.js(set_limit, "100")  # below LLimit 207
        text = wait_for("the refusal of a bad limit", lambda: (lambda t: t if t and "Refused" in t else None)(driver.js(result)), 10)
        if "400" not in text or "LLimit" not in text:
            fail("a limit below LLimit was not refused with its reason: %r" % text)

        # Phone width: the site page still fits.
        driver.call("POST", driver.s("/window/rect"), {"width": 390, "height": 844})
        driver.go(url + "#/")
        wait_for("the site page at phone width", lambda: driver.js(
            "return document.querySelectorAll('#devices tbody tr').length === 5 &&"
            " document.documentElement.scrollWidth <= window.innerWidth + 1;"), 15)
        driver.screenshot(os.path.join(out_dir, "console-phone.png"))

        # --- no errors in the page's console -----------------------------------------------
        # The two refusals above are answers the test asked for (401 on the write without a
        # session and on the wrong password, 400 on the bad limit); anything else is a fault.
        errors = []
        for entry in driver.logs():
            if entry.get("level") != "SEVERE":
                continue
            text = entry.get("message", "")
            if entry.get("source") == "network" and (
                    ("/api/devices/2001/thresholds" in text and ("401" in text or "400" in text)) or
                    ("/api/login" in text and "401" in text)):
                continue
            errors.append(text)
        if errors:
            fail("the page logged errors:\n  " + "\n  ".join(errors))
        print("console_browser_test: all checks passed; screenshots in " + out_dir)
    finally:
        if driver:
            driver.quit()
        for p in reversed(processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


def _ready(driver):
    try:
        with urllib.request.urlopen(driver.base + "/status", timeout=2) as r:
            return json.loads(r.read())["value"].get("ready")
    except (OSError, ValueError):
        return False


if __name__ == "__main__":
    main()
