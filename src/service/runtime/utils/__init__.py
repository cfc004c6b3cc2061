"""General helpers of the service runtime."""
