"""Errors the indirect-bias finders of both sides raise.

``MissingColumnError`` is raised for a column a finder needs and the data
lacks. It is a ``KeyError``, as a frame lookup of the column raises, and a
``ValueError``, as the finders raised before; callers catching either keep
working. Its text is the message itself, not the quoted form ``KeyError``
gives.
"""


class MissingColumnError(KeyError, ValueError):
    """A column the operation needs is not in the data."""

    __str__ = BaseException.__str__
