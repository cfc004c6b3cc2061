"""Indirect-bias utilities: thresholds (varnok), configuration checks (gostin), co-related attribute finder (hallex) and group mapping (morvel)."""
