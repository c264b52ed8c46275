// Kept out of index.html: the server's Content-Security-Policy allows
// scripts from its own origin only, never inline ones.

// As the UI does: a request that changes something carries the token of
// the "csrftoken" cookie in "X-CSRFToken" (the server checks it on every
// request that comes with the session cookie).
function withCSRFToken(req) {
  if (/^(GET|HEAD|OPTIONS|TRACE)$/i.test(req.method || "GET")) return req;
  var m = document.cookie.match(/(?:^|;\s*)csrftoken=([^;]*)/);
  if (m) req.headers["X-CSRFToken"] = decodeURIComponent(m[1]);
  return req;
}

window.addEventListener("load", function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    layout: "StandaloneLayout",
    validatorUrl: null,
    requestInterceptor: withCSRFToken,
  });
});
