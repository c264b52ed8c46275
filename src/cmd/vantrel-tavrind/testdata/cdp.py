"""Headless Chromium driven over the DevTools protocol, for the program
tests' browser scripts: started on a profile of its own, one page's socket
opened, methods called, and what the browser reported kept (exceptions
thrown by the page's scripts, and the error entries of its log and console).
"""
import asyncio
import json
import os
import subprocess
import time
import urllib.request

import websockets


class Browser:
    def __init__(self, profile, extra_args=()):
        self.profile = profile
        self.extra_args = list(extra_args)
        self.exceptions = []  # thrown by the page's scripts
        self.errors = []  # those, and the error entries of the log and the console
        self._ids = iter(range(1, 1 << 30))
        self._replies = {}

    async def __aenter__(self):
        args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--ignore-certificate-errors", "--remote-debugging-port=0", "--user-data-dir=" + self.profile]
        args += self.extra_args + ["about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self._browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            port_file = os.path.join(self.profile, "DevToolsActivePort")
            deadline = time.time() + 60
            while not os.path.exists(port_file) or not open(port_file).read().strip():
                if time.time() > deadline:
                    raise RuntimeError("Chromium never opened its DevTools port")
                await asyncio.sleep(0.1)
            port = open(port_file).read().split()[0]
            pages = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port))
            ws_url = [p for p in pages if p["type"] == "page"][0]["webSocketDebuggerUrl"]
            self._ws = await websockets.connect(ws_url, max_size=None)
        except BaseException:
            self._stop()
            raise
        return self

    async def __aexit__(self, *exc):
        await self._ws.close()
        self._stop()

    def _stop(self):
        self._browser.terminate()
        self._browser.wait(timeout=30)

    async def call(self, method, **params):
        n = next(self._ids)
        await self._ws.send(json.dumps({"id": n, "method": method, "params": params}))
        while n not in self._replies:
            msg = json.loads(await self._ws.recv())
            if "id" in msg:
                self._replies[msg["id"]] = msg
            elif msg.get("method") == "Runtime.exceptionThrown":
                text = msg["params"]["exceptionDetails"].get("text", "exception")
                self.exceptions.append(text)
                self.errors.append(text)
            elif msg.get("method") == "Log.entryAdded" and msg["params"]["entry"]["level"] == "error":
                self.errors.append(msg["params"]["entry"]["text"])
            elif msg.get("method") == "Runtime.consoleAPICalled" and msg["params"]["type"] == "error":
                self.errors.append(" ".join(str(a.get("value", a.get("description", "")))
                                            for a in msg["params"]["args"]))
        return self._replies.pop(n)

    async def value(self, expression):
        """The expression's value in the page (a promise awaited)."""
        r = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True)
        return r.get("result", {}).get("result", {}).get("value")

    async def until(self, expression, bound=30):
        """The expression's first truthy value, polled; None after `bound` s."""
        end = time.time() + bound
        while time.time() < end:
            v = await self.value(expression)
            if v:
                return v
            await asyncio.sleep(0.1)
        return None
