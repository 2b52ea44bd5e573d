#!/usr/bin/env python3
"""Signs S3 requests with botocore's own SigV4 signer, as an independent
check of ours.

Reads a JSON list of requests on stdin and prints a JSON list with, for
each, botocore's canonical request, string to sign and Authorization value.
Each request: method, host, bucket, key (text as sent; "" for a bucket
request), query ([[name, value], ...], plain text), headers ([[name,
value], ...]), date ("YYYYMMDDTHHMMSSZ"), region, access, secret and
optionally token. The request path is encoded by botocore's own helper."""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


class UnsignedPayloadAuth(botocore.auth.S3SigV4Auth):
    def payload(self, request):
        return botocore.auth.UNSIGNED_PAYLOAD


def sign(case):
    when = datetime.datetime.strptime(case["date"], "%Y%m%dT%H%M%SZ")
    botocore.auth.get_current_datetime = lambda: when
    path = "/" + case["bucket"]
    if case.get("hasKey", True):
        path += "/" + percent_encode(case["key"], safe="/~")
    request = AWSRequest(method=case["method"], url="http://" + case["host"] + path,
                         params=[tuple(p) for p in case["query"]] or None,
                         headers={"host": case["host"], **{n: v for n, v in case["headers"]}})
    auth = UnsignedPayloadAuth(Credentials(case["access"], case["secret"], case.get("token") or None),
                               "s3", case["region"])
    auth.add_auth(request)
    authorization = request.headers["Authorization"]
    # The steps again, on the request as it was signed.
    del request.headers["Authorization"]
    canonical = auth.canonical_request(request)
    return {
        "canonicalRequest": canonical,
        "stringToSign": auth.string_to_sign(request, canonical),
        "authorization": authorization,
    }


def main():
    cases = json.load(sys.stdin)
    json.dump([sign(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
