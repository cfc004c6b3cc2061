"""Authenticate bearer tokens against an identity service's public keys.

Starts a small identity service on 127.0.0.1 that publishes a freshly
generated RSA key as a JSON Web Key set, signs tokens with it, and validates
them in blocking and asynchronous form.
"""
import asyncio
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

private_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
jwk = jwt.algorithms.RSAAlgorithm.to_jwk(private_key.public_key(), as_dict=True)
jwk.update(kid="demo-key", alg="RS256", use="sig")
key_set = json.dumps({"keys": [jwk]}).encode()


class KeySet(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(key_set)))
        self.end_headers()
        self.wfile.write(key_set)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), KeySet)
threading.Thread(target=server.serve_forever, daemon=True).start()
os.environ["CLOUD_IAM_PUBLIC_KEYS_URL"] = f"http://127.0.0.1:{server.server_address[1]}/identity/keys"

from tovik_merla_utils.common.security.authenticator import Authenticator  # noqa: E402


def token(expires_in):
    now = int(time.time())
    claims = {"sub": "user-1", "iam_id": "iam-demo-1", "iat": now, "exp": now + expires_in}
    return jwt.encode(claims, private_key, algorithm="RS256", headers={"kid": "demo-key"})


identity = Authenticator("Bearer " + token(600)).authenticate()
print("blocking:", identity["sub"], identity["iam_id"])

identity = asyncio.run(Authenticator("Bearer " + token(600)).authenticate_async())
print("asynchronous:", identity["sub"], identity["iam_id"])

try:
    Authenticator("Bearer " + token(-60)).authenticate()
except ValueError as error:
    print("expired token:", error)

server.shutdown()
server.server_close()
