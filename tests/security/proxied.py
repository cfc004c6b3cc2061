"""Names the security tests share."""

PROXIED_HOST = "iam.proxied.test"  # a name only the proxy resolves (to 127.0.0.1)
