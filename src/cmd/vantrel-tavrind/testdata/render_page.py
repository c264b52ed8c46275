"""Loads a page of the running server in headless Chromium over the DevTools
protocol, sending a bearer token with every request the page makes, and
prints what it rendered and every error the browser reported, as JSON.

usage: render_page.py URL TOKEN PROFILE_DIR CSS_SELECTOR
"""
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

import websockets


async def render(url, token, profile, selector):
    args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--ignore-certificate-errors", "--remote-debugging-port=0",
            # Tall enough for every section: the page renders only what is in view.
            "--window-size=1280,30000", "--user-data-dir=" + profile,
            "about:blank"]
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
        errors = []
        async with websockets.connect(ws_url, max_size=None) as ws:
            ids = iter(range(1, 1 << 30))
            replies = {}

            async def call(method, **params):
                n = next(ids)
                await ws.send(json.dumps({"id": n, "method": method, "params": params}))
                while n not in replies:
                    msg = json.loads(await ws.recv())
                    if "id" in msg:
                        replies[msg["id"]] = msg
                    elif msg.get("method") == "Runtime.exceptionThrown":
                        errors.append(msg["params"]["exceptionDetails"].get("text", "exception"))
                    elif msg.get("method") == "Log.entryAdded" and msg["params"]["entry"]["level"] == "error":
                        errors.append(msg["params"]["entry"]["text"])
                    elif msg.get("method") == "Runtime.consoleAPICalled" and msg["params"]["type"] == "error":
                        errors.append(" ".join(str(a.get("value", a.get("description", ""))) for a in msg["params"]["args"]))
                return replies.pop(n)

            for domain in ("Network", "Runtime", "Log", "Page"):
                await call(domain + ".enable")
            await call("Network.setExtraHTTPHeaders", headers={"Authorization": "Bearer " + token})
            await call("Page.navigate", url=url)
            count, stable, deadline = 0, 0, time.time() + 60
            while time.time() < deadline and stable < 5:
                await asyncio.sleep(0.2)
                r = await call("Runtime.evaluate", expression="document.querySelectorAll(%s).length" % json.dumps(selector))
                n = r.get("result", {}).get("result", {}).get("value", 0)
                stable = stable + 1 if n and n == count else 0
                count = n
            title = (await call("Runtime.evaluate", expression="document.title"))["result"]["result"].get("value", "")
        print(json.dumps({"count": count, "title": title, "errors": errors}))
    finally:
        browser.terminate()
        browser.wait(timeout=30)


if __name__ == "__main__":
    asyncio.run(render(*sys.argv[1:5]))
