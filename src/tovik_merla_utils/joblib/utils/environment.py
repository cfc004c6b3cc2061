"""Settings of the environment the service runs in, read from environment
variables at each call.

| variable                    | meaning                                              | default            |
|-----------------------------|------------------------------------------------------|--------------------|
| ENABLE_QVN                  | "true" when the service runs on the on-premises      | false              |
|                             | platform                                             |                    |
| CLOUD_IAM_PUBLIC_KEYS_URL   | URL of the cloud identity service's JSON Web Key set | unset (None)       |
| QVN_IAM_PUBLIC_KEYS_URL     | URL of the on-premises identity service's public key | unset (None)       |
| QVN_IAM_VERIFY_SSL          | "true" to verify the TLS certificate of the          | false              |
|                             | on-premises identity service when fetching its key   |                    |
| GATEWAY_URL                 | base URL of the service gateway                      | https://localhost  |

Booleans accept "true", "1", "yes" and "on" in any case; anything else is false.
An unset URL makes the authenticator refuse to start ("The IAM public keys url
is invalid.") rather than guess an address.
"""
import os

_TRUE = frozenset({"true", "1", "yes", "on"})


def _flag(name, default):
    value = os.environ.get(name)
    if value is None:
        return default
    return value.strip().lower() in _TRUE


class Environment:
    """Class-level accessors of the environment settings."""

    @classmethod
    def is_qvn(cls):
        return _flag("ENABLE_QVN", False)

    @classmethod
    def get_cloud_iam_public_keys_url(cls):
        return os.environ.get("CLOUD_IAM_PUBLIC_KEYS_URL")

    @classmethod
    def get_qvn_iam_public_keys_url(cls):
        return os.environ.get("QVN_IAM_PUBLIC_KEYS_URL")

    @classmethod
    def is_qvn_iam_ssl_verified(cls):
        # The on-premises identity service usually presents a certificate of
        # the platform's own authority, so verification is opt-in.
        return _flag("QVN_IAM_VERIFY_SSL", False)

    @classmethod
    def get_gateway_url(cls):
        return os.environ.get("GATEWAY_URL", "https://localhost")
