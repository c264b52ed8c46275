"""Drives the placeholder web UI of the running server in headless Chromium
over the DevTools protocol, as an operator would: loads the page, reads the
banner, signs in through the page's form with a bad and a good password, and
prints what the page showed (and every exception its scripts threw) as JSON.
Once signed in (the session's cookies set) it also posts a login from the page
without the CSRF header, for comparison, and signs in through the form again.

usage: ui_page.py URL PROFILE_DIR USERNAME PASSWORD
"""
import asyncio
import json
import sys

from cdp import Browser


async def drive(url, profile, username, password):
    async with Browser(profile) as b:

        async def sign_in(pw):
            await b.value("document.getElementById('login-status').textContent = ''")
            await b.value("document.getElementById('login-username').value = %s" % json.dumps(username))
            await b.value("document.getElementById('login-password').value = %s" % json.dumps(pw))
            await b.value("document.getElementById('login').requestSubmit()")
            return await b.until("(function () { var t = document.getElementById('login-status').textContent;"
                                 " return t.indexOf('Signed') === 0 || t.indexOf('Sign-in') === 0 ? t : ''; })()")

        for domain in ("Runtime", "Page"):
            await b.call(domain + ".enable")
        await b.call("Page.navigate", url=url)
        status = await b.until("(function () { var t = document.getElementById('status').textContent;"
                               " return t.indexOf('Reading') === 0 ? '' : t; })()")
        banner_hidden = await b.value("document.getElementById('banner').hidden")
        banner_title = await b.value("document.getElementById('banner-title').textContent")
        refused = await sign_in(password + "-wrong")
        signed_in = await sign_in(password)
        no_header = await b.value("fetch('/tavrin/v1/login', {method: 'POST', credentials: 'same-origin',"
                                  " headers: {'Content-Type': 'application/json'},"
                                  " body: JSON.stringify({username: %s, password: %s})})"
                                  ".then(function (r) { return r.text().then(function (b) {"
                                  " return r.status + ' ' + b.trim(); }); })"
                                  % (json.dumps(username), json.dumps(password)))
        signed_in_again = await sign_in(password)
        # The refused requests are the browser's log errors by design; a
        # script's exception is a fault.
        errors = b.exceptions
    print(json.dumps({"status": status, "banner_hidden": banner_hidden, "banner_title": banner_title,
                      "no_header_status": no_header, "refused": refused, "signed_in": signed_in,
                      "signed_in_again": signed_in_again,
                      "errors": errors}))


if __name__ == "__main__":
    asyncio.run(drive(*sys.argv[1:5]))
