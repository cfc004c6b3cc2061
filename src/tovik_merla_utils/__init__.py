"""Model monitoring: data-drift constraints, the drift detection model's support,
indirect bias and token validation."""
from importlib import metadata as _metadata

try:
    # The installed distribution's version: what a cluster's nodes and the driver compare.
    __version__ = _metadata.version("tovik-merla-utils")
except _metadata.PackageNotFoundError:  # imported from a tree that was never installed
    __version__ = "0+unknown"
del _metadata
