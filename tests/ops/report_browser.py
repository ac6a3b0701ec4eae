#!/usr/bin/python3
"""Opens a report page in a real headless Chromium through chromedriver and
prints what the page shows, as JSON: console messages, failed loads, the
charts, the top-host tables and the notes. With --screenshot FILE it also
keeps a picture of the whole page.

usage: report_browser.py [--print] [--screenshot FILE] PAGE.html
--print lays the page out as for printing (CSS media "print") first.
Exit status 77 when chromium or chromedriver is missing.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")

# What the page holds, read in the browser after it has rendered.
PAGE_FACTS = r"""
const rows = (sel) => Array.from(document.querySelectorAll(sel));
const tops = {};
for (const t of rows('table.top-hosts')) {
  tops[t.dataset.direction] = Array.from(t.querySelectorAll('tr[data-host]')).map(r => ({
    host: r.dataset.host,
    bytes: r.querySelector('td.bytes').innerText,
    packets: r.querySelector('td.packets').innerText,
  }));
}
const charts = rows('svg.chart').map(s => ({
  cls: s.getAttribute('class'),
  shapes: s.querySelectorAll('rect').length,
  width: s.getBoundingClientRect().width,
  height: s.getBoundingClientRect().height,
}));
return {
  title: document.title,
  charts: charts,
  tops: tops,
  totals: rows('table.per-hook tr.sum td').map(td => td.innerText),
  notes: rows('#notes li').map(li => li.innerText),
  sections: rows('section h2').map(h => h.innerText),
  empty: rows('.empty').map(e => e.innerText),
  resources: performance.getEntriesByType('resource').map(e => e.name),
  height: document.documentElement.scrollHeight,
};
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(base, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read() or b"{}").get("value")
    except urllib.error.HTTPError as e:
        raise SystemExit(f"chromedriver: {method} {path}: {e.read().decode(errors='replace')}")


def main(argv):
    shot = None
    as_print = argv[:1] == ["--print"]
    if as_print:
        argv = argv[1:]
    if argv[:1] == ["--screenshot"]:
        shot, argv = argv[1], argv[2:]
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    page = os.path.abspath(argv[0])
    for p in (CHROMIUM, CHROMEDRIVER):
        if not os.access(p, os.X_OK):
            print(f"SKIP: {p} is missing (Debian packages chromium and chromium-driver)")
            return 77
    profile = tempfile.mkdtemp(prefix="tallix-chromium.")
    port = free_port()
    driver = subprocess.Popen([CHROMEDRIVER, f"--port={port}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    session = None
    try:
        for _ in range(200):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                time.sleep(0.05)
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={profile}", "--window-size=1280,900"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
            "goog:loggingPrefs": {"browser": "ALL"},
        }}}
        created = call(base, "POST", "/session", caps)
        session = created["sessionId"]
        s = f"/session/{session}"
        if as_print:
            call(base, "POST", s + "/goog/cdp/execute",
                 {"cmd": "Emulation.setEmulatedMedia", "params": {"media": "print"}})
        call(base, "POST", s + "/url", {"url": "file://" + page})
        facts = call(base, "POST", s + "/execute/sync", {"script": PAGE_FACTS, "args": []})
        facts["console"] = call(base, "POST", s + "/se/log", {"type": "browser"}) or []
        if shot:
            # The whole page, not only the window.
            call(base, "POST", s + "/window/rect",
                 {"width": 1280, "height": min(int(facts["height"]) + 400, 16000)})
            png = call(base, "GET", s + "/screenshot")
            with open(shot, "wb") as f:
                f.write(base64.b64decode(png))
        print(json.dumps(facts))
        return 0
    finally:
        if session:
            try:
                call(base, "DELETE", f"/session/{session}")
            except SystemExit:
                pass
        driver.terminate()
        try:
            driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver.kill()
            driver.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
