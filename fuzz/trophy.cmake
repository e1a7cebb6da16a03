# A trophy file's text fed any bytes, read back after it is written. Seeds: a file of two entries
# with CR LF lines and one cut inside an entry.
qvra_fuzz_target(fuzz_trophy_file SOURCES fuzz_trophy_file.cpp LIBS ${QVRA_RUNTIME_LIBS})
