// The OAuth2 client of the authorisation server's program test, on the
// openid-client library. Steps, each printing one JSON object:
//   node client.mjs authorize <base-url> <client-id> <secret> <redirect-uri> [scope] [pkce]
//     the authorisation URL with a fresh S256 challenge (none when pkce is
//     "no"), its verifier and state; scope "all" unless given;
//   node client.mjs exchange <base-url> <client-id> <secret> <callback-url> <verifier> <state>
//     the code traded for tokens (HTTP Basic client authentication), the API
//     read with the access token, the refresh, and the refusals of a second
//     exchange and of the rotated-out refresh token as the library reads them;
//   node client.mjs callback <base-url> <client-id> <secret> <callback-url> <verifier> <state>
//     the authorisation response read as the library reads it before any
//     exchange: the refusal it carries ("error", "description") or "none";
//   node client.mjs discover <base-url> <client-id> <secret>
//     the library's metadata discovery, OpenID's and RFC 8414's, each
//     refusal with its code and the HTTP status it saw.
// The server's certificate is trusted through NODE_EXTRA_CA_CERTS.
import * as client from 'openid-client';

const [step, base, id, secret, ...rest] = process.argv.slice(2);
const config = new client.Configuration(
  {
    issuer: base,
    authorization_endpoint: `${base}/tavrin/v1/oauth2/authorize`,
    token_endpoint: `${base}/tavrin/v1/oauth2/token`,
  },
  id,
  undefined,
  client.ClientSecretBasic(secret),
);

// A refusal as the library parsed it: the OAuth2 "error" and the status. A
// 401 with an authentication challenge is reported by the library as the
// challenge (its scheme); the error is then read from the reply's body.
async function refusal(fn) {
  try {
    await fn();
    return { error: 'none' };
  } catch (e) {
    const out = { error: e.error ?? e.code ?? String(e), status: e.status ?? e.cause?.status ?? 0 };
    if (e.error_description !== undefined) out.description = e.error_description;
    if (e.code === 'OAUTH_WWW_AUTHENTICATE_CHALLENGE') {
      out.challenge = e.cause?.[0]?.scheme ?? '';
      out.error = (await e.response.json()).error;
    }
    return out;
  }
}

if (step === 'authorize') {
  const [redirect, scope = 'all', pkce = 'yes'] = rest;
  const verifier = client.randomPKCECodeVerifier();
  const state = client.randomState();
  const params = { redirect_uri: redirect, scope, state };
  if (pkce !== 'no') {
    params.code_challenge = await client.calculatePKCECodeChallenge(verifier);
    params.code_challenge_method = 'S256';
  }
  const url = client.buildAuthorizationUrl(config, params);
  console.log(JSON.stringify({ url: url.href, verifier, state }));
} else if (step === 'callback') {
  const [callback, verifier, state] = rest;
  const checks = { pkceCodeVerifier: verifier, expectedState: state };
  console.log(JSON.stringify(await refusal(() => client.authorizationCodeGrant(config, new URL(callback), checks))));
} else if (step === 'discover') {
  const out = {};
  for (const algorithm of ['oidc', 'oauth2'])
    out[algorithm] = await refusal(() => client.discovery(new URL(base), id, undefined, undefined, { algorithm }));
  console.log(JSON.stringify(out));
} else if (step === 'exchange') {
  const [callback, verifier, state] = rest;
  const checks = { pkceCodeVerifier: verifier, expectedState: state };
  const tokens = await client.authorizationCodeGrant(config, new URL(callback), checks);
  const info = await client.fetchProtectedResource(config, tokens.access_token, new URL(`${base}/tavrin/v1/info`), 'GET');
  const refreshed = await client.refreshTokenGrant(config, tokens.refresh_token);
  const after = await client.fetchProtectedResource(config, refreshed.access_token, new URL(`${base}/tavrin/v1/info`), 'GET');
  console.log(JSON.stringify({
    token_type: tokens.token_type,
    expires_in: tokens.expires_in,
    info: info.status,
    refreshed_info: after.status,
    rotated: refreshed.refresh_token !== tokens.refresh_token,
    second_exchange: await refusal(() => client.authorizationCodeGrant(config, new URL(callback), checks)),
    old_refresh: await refusal(() => client.refreshTokenGrant(config, tokens.refresh_token)),
    wrong_secret: await refusal(() =>
      client.refreshTokenGrant(
        new client.Configuration(config.serverMetadata(), id, undefined, client.ClientSecretBasic(secret + 'x')),
        refreshed.refresh_token)),
    access_token: refreshed.access_token,
  }));
} else {
  console.error(`unknown step ${step}`);
  process.exit(2);
}
