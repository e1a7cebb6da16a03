# The memory switches' parsers: poke pairs, the keep region, the watch ranges. Seeds: the pair
# list, the keep region, the read-watch range and the write-watch length, separated by NUL bytes.
qvra_fuzz_target(fuzz_switches SOURCES fuzz_switches.cpp LIBS ${QVRA_RUNTIME_LIBS})
