# The test that stands in for a test program the configuration could not
# build: it fails, saying what is missing (WHAT).
message(FATAL_ERROR "${WHAT}")
