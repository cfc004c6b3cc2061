"""Small helpers on plain Python containers."""

_MISSING = object()


def get(obj, path, default=None):
    """Reads a nested value by a dotted path of keys and list positions.

    ``get({"a": [{"b": 1}]}, "a.0.b")`` gives 1; a step that finds nothing
    (absent key, position out of range, a value that is not a container)
    gives ``default``.
    """
    current = obj
    for step in str(path).split(".") if path != "" else []:
        if isinstance(current, dict):
            current = current.get(step, _MISSING)
        elif isinstance(current, (list, tuple)):
            try:
                current = current[int(step)]
            except (ValueError, IndexError):
                current = _MISSING
        else:
            current = _MISSING
        if current is _MISSING:
            return default
    return current
