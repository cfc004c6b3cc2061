"""Settings of the environment the service runs in, read from environment
variables at each call.

| variable                    | meaning                                              | default            |
|-----------------------------|------------------------------------------------------|--------------------|
| ENABLE_QVN                  | "true" when the service runs on the on-premises      | false              |
|                             | platform                                             |                    |
| CLOUD_IAM_PUBLIC_KEYS_URL   | URL of the cloud identity service's JSON Web Key set | unset (None)       |
| QVN_IAM_PUBLIC_KEYS_URL     | URL of the on-premises identity service's public key | unset (None)       |
| QVN_IAM_VERIFY_SSL          | verify the TLS certificate and host name of the      | true               |
|                             | on-premises identity service when fetching its key;  |                    |
|                             | only "false", "0", "no" or "off" switch it off       |                    |
| QVN_IAM_CA_FILE             | PEM file of the certificate authorities trusted for  | unset: the system  |
|                             | the on-premises identity service                     | trust store        |
| HTTP_FETCH_DEADLINE         | seconds that one key or credentials fetch may take,  | 10                 |
|                             | retries and body included                            |                    |
| GATEWAY_URL                 | base URL of the service gateway: https, or plain     | https://localhost  |
|                             | http only to this machine                            |                    |
| IAM_TOKEN_AUDIENCE          | the "aud" a token must name (required when set);     | unset: not checked |
|                             | when this or the issuer is set, "iat" must not lie   |                    |
|                             | in the future beyond the leeway                      |                    |
| IAM_TOKEN_ISSUER            | the "iss" a token must name (required when set)      | unset: not checked |
| IAM_TOKEN_LEEWAY            | seconds of clock difference allowed when checking    | 0                  |
|                             | "exp", "nbf" and "iat"                               |                    |

Booleans accept "true", "1", "yes" and "on" in any case as true and "false",
"0", "no" and "off" as false; anything else keeps the default, so a mistyped
value never switches certificate verification off. An unset URL makes the
authenticator refuse to start ("The IAM public keys url is invalid.") rather
than guess an address. A fetch deadline that is not a positive number keeps
the default, and a leeway that is not a number of seconds from 0 to one day
keeps 0. An empty audience or issuer counts as unset.
"""
import math
import os

_TRUE = frozenset({"true", "1", "yes", "on"})
_FALSE = frozenset({"false", "0", "no", "off"})
DEFAULT_FETCH_DEADLINE = 10.0
MAX_TOKEN_LEEWAY = 86400.0


def _lookup(name):
    """os.environ.get(name) without its cost for an unset name (os.environ raises
    and catches a KeyError inside, about 1 us): the token checks read names that
    are usually unset on every validation."""
    environ = os.environ
    data = getattr(environ, "_data", None)
    encode = getattr(environ, "encodekey", None)
    if data is None or encode is None:
        return environ.get(name)
    raw = data.get(encode(name))
    return None if raw is None else environ.decodevalue(raw)


def _flag(name, default):
    value = os.environ.get(name)
    if value is None:
        return default
    value = value.strip().lower()
    if value in _TRUE:
        return True
    if value in _FALSE:
        return False
    return default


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
        # the platform's own authority: name it with QVN_IAM_CA_FILE.
        return _flag("QVN_IAM_VERIFY_SSL", True)

    @classmethod
    def get_qvn_iam_ca_file(cls):
        return os.environ.get("QVN_IAM_CA_FILE") or None

    @classmethod
    def get_fetch_deadline(cls):
        try:
            seconds = float(os.environ.get("HTTP_FETCH_DEADLINE", DEFAULT_FETCH_DEADLINE))
        except ValueError:
            return DEFAULT_FETCH_DEADLINE
        return seconds if seconds > 0 and math.isfinite(seconds) else DEFAULT_FETCH_DEADLINE

    @classmethod
    def get_gateway_url(cls):
        return os.environ.get("GATEWAY_URL", "https://localhost")

    @classmethod
    def get_iam_token_audience(cls):
        return _lookup("IAM_TOKEN_AUDIENCE") or None

    @classmethod
    def get_iam_token_issuer(cls):
        return _lookup("IAM_TOKEN_ISSUER") or None

    @classmethod
    def get_iam_token_leeway(cls):
        try:
            seconds = float(_lookup("IAM_TOKEN_LEEWAY") or 0)
        except ValueError:
            return 0.0
        return seconds if 0 <= seconds <= MAX_TOKEN_LEEWAY else 0.0

    @classmethod
    def get_iam_token_checks(cls):
        """(audience, issuer, leeway) as the three getters give them, or None
        when none of the three variables is set to a value (the default checks)."""
        if not (_lookup("IAM_TOKEN_AUDIENCE") or _lookup("IAM_TOKEN_ISSUER") or _lookup("IAM_TOKEN_LEEWAY")):
            return None
        return cls.get_iam_token_audience(), cls.get_iam_token_issuer(), cls.get_iam_token_leeway()
