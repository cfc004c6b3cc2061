"""Clock helpers of the fairness batch jobs."""
import time


class DateUtil:
    """Time readings used to log how long a step took."""

    @staticmethod
    def current_milli_time():
        """The current time as whole milliseconds since the epoch."""
        return time.time_ns() // 1_000_000
