"""Drives the placeholder web UI of the running server in headless Chromium
over the DevTools protocol, as an operator would: loads the page, reads the
banner, signs in through the page's form with a good and a bad password, and
prints what the page showed (and every error the browser reported) as JSON.
For comparison it also posts a login from the page without the CSRF header.

usage: ui_page.py URL PROFILE_DIR USERNAME PASSWORD
"""
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

import websockets


async def drive(url, profile, username, password):
    args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--ignore-certificate-errors", "--remote-debugging-port=0", "--user-data-dir=" + profile,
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
                return replies.pop(n)

            async def value(expression):
                r = await call("Runtime.evaluate", expression=expression, awaitPromise=True)
                return r.get("result", {}).get("result", {}).get("value")

            async def until(expression, bound=30):
                end = time.time() + bound
                while time.time() < end:
                    v = await value(expression)
                    if v:
                        return v
                    await asyncio.sleep(0.1)
                return None

            async def sign_in(pw):
                await value("document.getElementById('login-status').textContent = ''")
                await value("document.getElementById('login-username').value = %s" % json.dumps(username))
                await value("document.getElementById('login-password').value = %s" % json.dumps(pw))
                await value("document.getElementById('login').requestSubmit()")
                return await until("(function () { var t = document.getElementById('login-status').textContent;"
                                   " return t.indexOf('Signed') === 0 || t.indexOf('Sign-in') === 0 ? t : ''; })()")

            for domain in ("Runtime", "Page"):
                await call(domain + ".enable")
            await call("Page.navigate", url=url)
            status = await until("(function () { var t = document.getElementById('status').textContent;"
                                 " return t.indexOf('Reading') === 0 ? '' : t; })()")
            banner_hidden = await value("document.getElementById('banner').hidden")
            banner_title = await value("document.getElementById('banner-title').textContent")
            no_header = await value("fetch('/tavrin/v1/login', {method: 'POST', credentials: 'same-origin',"
                                    " headers: {'Content-Type': 'application/json'},"
                                    " body: JSON.stringify({username: %s, password: %s})})"
                                    ".then(function (r) { return r.text().then(function (b) {"
                                    " return r.status + ' ' + b.trim(); }); })"
                                    % (json.dumps(username), json.dumps(password)))
            refused = await sign_in(password + "-wrong")
            signed_in = await sign_in(password)
        print(json.dumps({"status": status, "banner_hidden": banner_hidden, "banner_title": banner_title,
                          "no_header_status": no_header, "refused": refused, "signed_in": signed_in,
                          "errors": errors}))
    finally:
        browser.terminate()
        browser.wait(timeout=30)


if __name__ == "__main__":
    asyncio.run(drive(*sys.argv[1:5]))
