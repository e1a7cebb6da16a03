# The live-draw renderer fed method streams on the host's GPU back end (lavapipe).
qvra_fuzz_target(fuzz_ld_feed SOURCES fuzz_ld_feed.cpp LIBS ${QVRA_RUNTIME_LIBS})
