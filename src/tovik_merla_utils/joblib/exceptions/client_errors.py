"""Errors of calls to dependent services, carrying the failing response."""


class ClientError(Exception):
    """A dependent service answered a request with a failure.

    `message` is the text of the error; `response` the response object of the
    failed request (or None), and `status_code` its HTTP status when known.
    """

    def __init__(self, message, response=None):
        super().__init__(message, response)
        self.message = message
        self.response = response
        self.status_code = getattr(response, "status_code", None)

    def __str__(self):
        return str(self.message)


class AuthenticationError(ClientError):
    """The credentials presented to the dependent service were refused (401)."""


class ObjectNotFoundError(ClientError):
    """The dependent service does not know the requested object (404)."""


class DependentServiceError(ClientError):
    """The dependent service failed for any other reason."""
