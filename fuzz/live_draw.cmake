# The live-draw renderer fed method streams on the host's GPU back end (lavapipe).
qvra_fuzz_target(fuzz_ld_feed SOURCES fuzz_ld_feed.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The live-draw caches' files: shader cache headers and prewarm records.
qvra_fuzz_target(fuzz_ld_caches SOURCES fuzz_ld_caches.cpp LIBS ${QVRA_RUNTIME_LIBS})
