#!/usr/bin/python3
"""Fills a moto S3 server for the "s3://" tests: an IAM user allowed to read
S3, its access key, a bucket and the given files as objects (keyed by their
base names).  These are the server's first requests, made before its request
authentication starts (INITIAL_NO_AUTH_ACTION_COUNT = 4 + number of files).

usage: moto_setup.py ENDPOINT BUCKET FILE...
Prints the access key id and the secret on one line.
"""
import json
import os
import sys

import boto3

endpoint, bucket, files = sys.argv[1], sys.argv[2], sys.argv[3:]
kw = dict(endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="setup",
          aws_secret_access_key="setup")
iam = boto3.client("iam", **kw)
iam.create_user(UserName="reader")
key = iam.create_access_key(UserName="reader")["AccessKey"]
iam.put_user_policy(UserName="reader", PolicyName="read", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
s3 = boto3.client("s3", **kw)
s3.create_bucket(Bucket=bucket)
for f in files:
    with open(f, "rb") as data:
        s3.put_object(Bucket=bucket, Key=os.path.basename(f), Body=data.read())
print(key["AccessKeyId"], key["SecretAccessKey"])
