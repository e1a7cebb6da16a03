# Guest paths through the file mappers, and the PRX calls' guest records. Seeds: a selector byte
# (high bit clear: a path follows; set: a call and its registers and records follow).
qvra_fuzz_target(fuzz_guest_path SOURCES fuzz_guest_path.cpp LIBS ${QVRA_RUNTIME_LIBS})
