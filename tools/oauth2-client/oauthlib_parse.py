#!/usr/bin/python3
"""A second OAuth2 client's reading of token-route replies (oauthlib).

usage: oauthlib_parse.py <client-id> <scope>  < reply-body
       oauthlib_parse.py <client-id> <scope> --redirect <state>  < redirect-uri
Prints one JSON object: the token fields of a successful reply as the
library parsed them, or {"error": code} for a reply it reads as an OAuth2
error. With --redirect, the authorisation response (the URI the server
redirected to) checked against the state sent: {"code": ...} or the error
with its description.
"""
import json
import sys

from oauthlib.oauth2 import WebApplicationClient
from oauthlib.oauth2.rfc6749.errors import OAuth2Error


def main(argv):
    client = WebApplicationClient(argv[1])
    if len(argv) > 4 and argv[3] == "--redirect":
        uri = sys.stdin.read().strip()
        try:
            got = client.parse_request_uri_response(uri, state=argv[4])
        except OAuth2Error as e:
            print(json.dumps({"error": e.error, "description": e.description}))
            return 0
        print(json.dumps({"code": got.get("code")}))
        return 0
    body = sys.stdin.read()
    try:
        token = client.parse_request_body_response(body, scope=argv[2])
    except OAuth2Error as e:
        print(json.dumps({"error": e.error, "status": e.status_code}))
        return 0
    print(json.dumps({"token_type": token.get("token_type"), "expires_in": token.get("expires_in"),
                      "has_refresh": bool(token.get("refresh_token"))}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
