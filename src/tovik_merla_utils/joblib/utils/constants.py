"""Constants shared by the job utilities."""

# "sub_type" of the identity that the service's own credential authenticates as.
SERVICE_ID = "ServiceId"
