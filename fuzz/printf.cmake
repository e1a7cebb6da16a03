# The guest printf formatter. Seeds: 128 bytes of arguments, then a format string.
qvra_fuzz_target(fuzz_guest_format SOURCES fuzz_guest_format.cpp LIBS ${QVRA_RUNTIME_LIBS})
