"""Service runtime: helpers of the service's jobs."""
