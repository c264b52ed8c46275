"""Loads a page of the running server in headless Chromium over the DevTools
protocol, sending a bearer token with every request the page makes, and
prints what it rendered and every error the browser reported, as JSON.

usage: render_page.py URL TOKEN PROFILE_DIR CSS_SELECTOR
"""
import asyncio
import json
import sys
import time

from cdp import Browser


async def render(url, token, profile, selector):
    # Tall enough for every section: the page renders only what is in view.
    async with Browser(profile, ["--window-size=1280,30000"]) as b:
        for domain in ("Network", "Runtime", "Log", "Page"):
            await b.call(domain + ".enable")
        await b.call("Network.setExtraHTTPHeaders", headers={"Authorization": "Bearer " + token})
        await b.call("Page.navigate", url=url)
        count, stable, deadline = 0, 0, time.time() + 60
        while time.time() < deadline and stable < 5:
            await asyncio.sleep(0.2)
            n = await b.value("document.querySelectorAll(%s).length" % json.dumps(selector)) or 0
            stable = stable + 1 if n and n == count else 0
            count = n
        title = await b.value("document.title") or ""
        errors = b.errors
    print(json.dumps({"count": count, "title": title, "errors": errors}))


if __name__ == "__main__":
    asyncio.run(render(*sys.argv[1:5]))
