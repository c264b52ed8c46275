"""Loads a page of the running server in headless Chromium over the DevTools
protocol, sending a bearer token with every request the page makes, and
prints what it rendered and every error the browser reported, as JSON.

usage: render_page.py URL TOKEN PROFILE_DIR CSS_SELECTOR
"""
import asyncio
import json
import sys
import time

import devtools


async def render(url, token, profile, selector):
    # Tall enough for every section: the page renders only what is in view.
    async with devtools.page(profile, 30000) as session:
        call = session.call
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
        print(json.dumps({"count": count, "title": title, "errors": session.errors}))


if __name__ == "__main__":
    asyncio.run(render(*sys.argv[1:5]))
