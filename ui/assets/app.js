// Shows the public banner the server hands over in window.vantrelVars
// (set by /vantrelVars/public.js before this script runs) when the server's
// "banner.enable" setting is on, and signs in with the server's session.
(function () {
  'use strict';
  function showBanner() {
    var status = document.getElementById('status');
    var vars = window.vantrelVars && window.vantrelVars['public'];
    if (!vars) {
      status.textContent = 'The public settings could not be read.';
      return;
    }
    // The title and text have defaults of their own: only the switch says
    // whether the banner is shown.
    var enabled = vars['banner.enable'] === true || vars['banner.enable'] === 'true';
    if (enabled) {
      document.getElementById('banner-title').textContent = vars['banner_title'] || '';
      document.getElementById('banner-text').textContent = vars['banner_text'] || '';
      document.getElementById('banner').hidden = false;
    }
    status.textContent = 'Public settings read from the server.';
  }

  // The "csrftoken" cookie the server hands out with a session: a request
  // that changes state under the session must send it back as
  // "X-CSRFToken", or it is refused (before any session there is none).
  function csrfToken() {
    var parts = document.cookie ? document.cookie.split(';') : [];
    for (var i = 0; i < parts.length; i++) {
      var kv = parts[i].trim();
      if (kv.indexOf('csrftoken=') === 0) return decodeURIComponent(kv.substring('csrftoken='.length));
    }
    return '';
  }

  function signIn(event) {
    event.preventDefault();
    var out = document.getElementById('login-status');
    var username = document.getElementById('login-username').value;
    out.textContent = 'Signing in\u2026';
    fetch('/tavrin/v1/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json', 'X-CSRFToken': csrfToken()},
      body: JSON.stringify({username: username, password: document.getElementById('login-password').value})
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (body) {
        if (r.ok) {
          out.textContent = 'Signed in as ' + username + '.' +
              (body['require_password_change'] ? ' The password must be changed before anything else.' : '');
        } else {
          out.textContent = 'Sign-in refused (' + r.status + '): ' + (body['message'] || r.statusText);
        }
      });
    }).catch(function (e) {
      out.textContent = 'Sign-in failed: ' + e;
    });
  }

  function start() {
    showBanner();
    document.getElementById('login').addEventListener('submit', signIn);
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
