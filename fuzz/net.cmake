# The network library's address texts. Seeds: dotted quads and near misses.
qvra_fuzz_target(fuzz_ipv4_text SOURCES fuzz_ipv4_text.cpp LIBS ${QVRA_RUNTIME_LIBS})
