#!/usr/bin/python3
"""Signatures by independent code, for the signers' tests.

usage: sign_oracle.py CASES.json
Each case: {"kind": "v4" or "oss", "method", "url", "headers": {..},
"body", "region", "key", "secret", "token", "time": "YYYYmmddTHHMMSSZ"}.
Prints one line per case: the Authorization value.
  v4:  botocore's S3SigV4Auth with the clock fixed.
  oss: the OSS header signature written out with hmac/hashlib.
"""
import base64
import datetime
import hashlib
import hmac
import json
import sys
from unittest import mock
from urllib.parse import urlsplit

cases = json.load(open(sys.argv[1]))


def v4(c):
    import botocore.auth
    import botocore.awsrequest
    import botocore.credentials
    when = datetime.datetime.strptime(c["time"], "%Y%m%dT%H%M%SZ")

    class Fixed(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return when

        @classmethod
        def now(cls, tz=None):
            return when.replace(tzinfo=tz)

    creds = botocore.credentials.Credentials(c["key"], c["secret"], c.get("token") or None)
    req = botocore.awsrequest.AWSRequest(method=c["method"], url=c["url"], headers=c["headers"],
                                         data=c.get("body", "").encode())
    req.context["payload_signing_enabled"] = True
    with mock.patch("botocore.auth.datetime.datetime", Fixed):
        botocore.auth.S3SigV4Auth(creds, "s3", c["region"]).add_auth(req)
    return req.headers["Authorization"]


def oss(c):
    when = datetime.datetime.strptime(c["time"], "%Y%m%dT%H%M%SZ")
    date = when.strftime("%a, %d %b %Y %H:%M:%S GMT")
    u = urlsplit(c["url"])
    bucket = u.hostname.split(".")[0]
    body = c.get("body", "").encode()
    md5 = base64.b64encode(hashlib.md5(body).digest()).decode() if body else ""
    ctype = c["headers"].get("Content-Type", "") if body else ""
    headers = {k.lower(): v for k, v in c["headers"].items()}
    if c.get("token"):
        headers["x-oss-security-token"] = c["token"]
    canon = "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers) if k.startswith("x-oss-"))
    resource = "/" + bucket + (u.path or "/")
    if u.query:
        pairs = {}
        for item in u.query.split("&"):
            if item:
                k, _, v = item.partition("=")
                pairs.setdefault(k, v)
        resource += "?" + "&".join("%s=%s" % (k, pairs[k]) for k in sorted(pairs))
    to_sign = "\n".join([c["method"].upper(), md5, ctype, date, canon + resource])
    mac = hmac.new(c["secret"].encode(), to_sign.encode(), hashlib.sha1).digest()
    return "OSS %s:%s" % (c["key"], base64.b64encode(mac).decode())


for c in cases:
    print(v4(c) if c["kind"] == "v4" else oss(c))
