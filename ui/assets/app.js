// Shows the public banner the server hands over in window.vantrelVars
// (set by /vantrelVars/public.js before this script runs).
(function () {
  'use strict';
  function show() {
    var status = document.getElementById('status');
    var vars = window.vantrelVars && window.vantrelVars['public'];
    if (!vars) {
      status.textContent = 'The public settings could not be read.';
      return;
    }
    var title = vars['banner_title'] || '';
    var text = vars['banner_text'] || '';
    if (title || text) {
      document.getElementById('banner-title').textContent = title;
      document.getElementById('banner-text').textContent = text;
      document.getElementById('banner').hidden = false;
    }
    status.textContent = 'Public settings read from the server.';
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', show);
  } else {
    show();
  }
})();
