"""A Spark frame held in the session's cache for the jobs of one test.

The per-constraint driver reads its training frame once per constraint (and
a test often learns the same frame with both drivers): cached, each of those
jobs reads the frame's rows from memory instead of converting the local data
again. The partitions and their rows stay as they were; the cache is released
when the test is done with the frame, so no cached plan outlives its test.
"""
import contextlib


@contextlib.contextmanager
def cached(frame):
    frame = frame.cache()
    try:
        yield frame
    finally:
        frame.unpersist()
