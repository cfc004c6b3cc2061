"""Indirect-bias analysis of the service runtime."""
