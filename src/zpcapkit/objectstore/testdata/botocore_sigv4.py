#!/usr/bin/python3
"""Signs requests with botocore, for comparison with the store's own SigV4.

Reads one JSON request a line from standard input ("method", "host", "path"
(encoded), "query" (encoded), "headers", "body", "access_key", "secret",
"session", "region", "timestamp" (YYYYmmddTHHMMSSZ) and "presign_expires"
(0: header signing)) and prints one signature a line.
"""
import json
import sys

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class SignedPayloadAuth(S3SigV4Auth):
    # The store signs the payload's hash on every request.
    def _should_sha256_sign_payload(self, request):
        return True


def sign(case):
    creds = Credentials(case["access_key"], case["secret"], case["session"] or None)
    url = "https://" + case["host"] + case["path"] + ("?" + case["query"] if case["query"] else "")
    req = AWSRequest(method=case["method"], url=url, data=case["body"].encode("latin-1"), headers=case["headers"])
    req.context["timestamp"] = case["timestamp"]
    if case["presign_expires"]:
        auth = S3SigV4QueryAuth(creds, "s3", case["region"], expires=case["presign_expires"])
    else:
        auth = SignedPayloadAuth(creds, "s3", case["region"])
    auth._modify_request_before_signing(req)
    canonical = auth.canonical_request(req)
    return auth.signature(auth.string_to_sign(req, canonical), req)


for line in sys.stdin:
    if line.strip():
        print(sign(json.loads(line)))
