#!/usr/bin/env python3
"""Times the console's site page in headless Chromium against a site of 500 devices x 30
signals (bench_console --serve): from navigation start to the device table drawn with every
row, over a few loads. Prints each time and the median; the goal is under 300 ms.

usage: console_page_time.py BUILD_DIR/bench/bench_console
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site", "tests"))
import console_browser_test as t  # noqa: E402  (its small WebDriver client)


def main():
    bench = sys.argv[1]
    server = subprocess.Popen([bench, "--serve", "120"], stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().split("serving ", 1)[1].strip()
    port = t.free_port()
    driver_process = subprocess.Popen(["chromedriver", "--port=%d" % port],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = t.Driver(port)
    try:
        t.wait_for("chromedriver", lambda: t._ready(driver), 20)
        driver.start()
        times = []
        for _ in range(5):
            driver.go("about:blank")
            driver.go(url)
            # Checked in the page at every frame, so the time is the frame that drew it.
            ms = driver.call("POST", driver.s("/execute/async"), {"args": [], "script":
                "const done = arguments[arguments.length - 1];"
                "const look = () => document.querySelectorAll('#devices tbody tr').length === 500"
                " ? done(performance.now()) : requestAnimationFrame(look);"
                "look();"})
            times.append(ms)
            if os.environ.get("QXR_PAGE_DETAIL"):
                print(driver.js("const n = performance.getEntriesByType('navigation')[0];"
                                "const r = performance.getEntriesByType('resource').map(e => e.name.replace(/^.*\\//, '') + ' ' + e.startTime.toFixed(0) + '-' + e.responseEnd.toFixed(0));"
                                "return 'dom ' + n.domContentLoadedEventEnd.toFixed(0) + '; ' + r.join(', ');"))
        times.sort()
        print("site page of 500 devices drawn after: " + ", ".join("%.0f ms" % x for x in times))
        print("median %.0f ms (goal: usable within 300 ms)" % times[len(times) // 2])
    finally:
        driver.quit()
        driver_process.terminate()
        server.terminate()
        driver_process.wait()
        server.wait()


if __name__ == "__main__":
    main()
