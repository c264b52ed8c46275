"""Signs in to the API documentation page of the running server in headless
Chromium the way a browser user is signed in (the session cookie), and runs
operations with the page's own "Try it out" and "Execute" buttons. Prints,
as JSON, the status and body the page shows for each operation and every
error the browser reported.

usage: try_it_out.py ORIGIN TOKEN PROFILE_DIR OPERATIONS_JSON
  OPERATIONS_JSON: a list of {"id": "<tag>-<operationId>", "params": {name:
  value}, "body": "<JSON text>"}.
"""
import asyncio
import json
import sys
import time

from cdp import Browser

# Runs one operation through the page: opens its section, "Try it out",
# fills the parameters and the body (through the setter React watches),
# "Execute", and waits for the response the page shows.
RUN = r"""
(async (op) => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (fn, what) => {
    for (let i = 0; i < 300; i++) { const v = await fn(); if (v) return v; await sleep(100); }
    throw new Error('waited in vain for ' + what);
  };
  const fill = (el, value) => {
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const blocks = () => Array.from(document.querySelectorAll('.opblock')).slice(0, 3).map((b) => b.id).join(' ');
  await until(() => document.getElementById('operations-' + op.id),
                              'the operation (the page shows ' + document.querySelectorAll('.opblock').length +
                              ' operations: ' + blocks() + ' ...; ' + document.body.innerText.slice(0, 300) + ')');
  // Opened as a deep link opens it (the page's own action).
  const [tag, ...rest] = op.id.split('-');
  window.ui.layoutActions.show(['operations', tag, rest.join('-')], true);
  const within = () => document.getElementById('operations-' + op.id);
  (await until(() => within() && within().querySelector('.try-out__btn'), 'Try it out')).click();
  // The page may draw the fields again just after "Try it out": a value is
  // filled in until it stays.
  const settle = async (find, value, what) => {
    await until(async () => {
      const el = find();
      if (!el) return false;
      if (el.value !== value) fill(el, value);
      await sleep(300);
      const again = find();
      return again && again.value === value;
    }, what);
  };
  for (const [name, value] of Object.entries(op.params || {}))
    await settle(() => within().querySelector('tr[data-param-name="' + name + '"] input'), value, name);
  if (op.body !== undefined) await settle(() => within().querySelector('textarea.body-param__text'), op.body, 'the body');
  (await until(() => within().querySelector('button.execute'), 'Execute')).click();
  const status = await until(() => {
    const cell = within().querySelector('.live-responses-table tr.response .response-col_status');
    return cell && cell.textContent.trim();
  }, 'the response (the operation shows: ' + within().innerText.slice(0, 600) + ')');
  const body = within().querySelector('.live-responses-table tr.response .response-col_description pre');
  return JSON.stringify({ status: parseInt(status, 10), body: body ? body.textContent : '' });
})(%s)
"""


async def run(origin, token, profile, operations):
    # Tall enough for every section: the page renders only what is in view.
    async with Browser(profile, ["--window-size=1280,30000"]) as session:
        call = session.call
        for domain in ("Network", "Runtime", "Page"):
            await call(domain + ".enable")
        # The session cookie the sign-in sets; the page's own requests then
        # hand it the CSRF cookie.
        await call("Network.setCookie", name="__Host-Authorization", value='"Bearer %s"' % token,
                   url=origin + "/", path="/", secure=True, httpOnly=True)
        await call("Page.navigate", url=origin + "/tavrin/v1/swagger/index.html")
        deadline = time.time() + 60
        while time.time() < deadline:
            await asyncio.sleep(0.2)
            r = await call("Runtime.evaluate", expression="document.querySelectorAll('.opblock').length")
            if r.get("result", {}).get("result", {}).get("value", 0) > 0:
                break
        results = []
        for op in operations:
            r = await call("Runtime.evaluate", expression=RUN % json.dumps(op), awaitPromise=True)
            got = r.get("result", {})
            if "exceptionDetails" in got:
                results.append({"error": got["exceptionDetails"].get("exception", {}).get("description", "")})
            else:
                results.append(json.loads(got.get("result", {}).get("value", "{}")))
        print(json.dumps({"results": results, "errors": session.errors}))


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], sys.argv[2], sys.argv[3], json.loads(open(sys.argv[4]).read())))
