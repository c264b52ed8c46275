"""Headless Chromium over the DevTools protocol, for the program tests that
load the server's pages: the browser on a fresh profile, a session on its
page, and every error the browser reports while the session runs.

    async with devtools.page(profile_dir, height) as session:
        await session.call("Page.navigate", url=...)
        ... session.errors
"""
import asyncio
import contextlib
import json
import os
import subprocess
import time
import urllib.request

import websockets


class Session:
    def __init__(self, ws):
        self._ws = ws
        self._ids = iter(range(1, 1 << 30))
        self._replies = {}
        self.errors = []

    async def call(self, method, **params):
        n = next(self._ids)
        await self._ws.send(json.dumps({"id": n, "method": method, "params": params}))
        while n not in self._replies:
            msg = json.loads(await self._ws.recv())
            if "id" in msg:
                self._replies[msg["id"]] = msg
            elif msg.get("method") == "Runtime.exceptionThrown":
                self.errors.append(msg["params"]["exceptionDetails"].get("text", "exception"))
            elif msg.get("method") == "Log.entryAdded" and msg["params"]["entry"]["level"] == "error":
                self.errors.append(msg["params"]["entry"]["text"])
            elif msg.get("method") == "Runtime.consoleAPICalled" and msg["params"]["type"] == "error":
                self.errors.append(" ".join(str(a.get("value", a.get("description", ""))) for a in msg["params"]["args"]))
        return self._replies.pop(n)


@contextlib.asynccontextmanager
async def page(profile, height):
    """The page of a new browser, `height` pixels tall (the documentation
    page renders only the sections in view)."""
    args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--ignore-certificate-errors", "--remote-debugging-port=0",
            "--window-size=1280,%d" % height, "--user-data-dir=" + profile, "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.time() + 60
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.time() > deadline:
                raise RuntimeError("Chromium never opened its DevTools port")
            await asyncio.sleep(0.1)
        port = open(port_file).read().split()[0]
        pages = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port))
        ws_url = [p for p in pages if p["type"] == "page"][0]["webSocketDebuggerUrl"]
        async with websockets.connect(ws_url, max_size=None) as ws:
            yield Session(ws)
    finally:
        browser.terminate()
        browser.wait(timeout=30)
