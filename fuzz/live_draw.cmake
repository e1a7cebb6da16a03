# The live-draw renderer fed method streams on the host's GPU back end (lavapipe).
qvra_fuzz_target(fuzz_ld_feed SOURCES fuzz_ld_feed.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The live-draw caches' files: shader cache headers and prewarm records.
qvra_fuzz_target(fuzz_ld_caches SOURCES fuzz_ld_caches.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Guest vertex arrays, index arrays and restart indices into the vertex and index fetch.
qvra_fuzz_target(fuzz_ld_fetch SOURCES fuzz_ld_fetch.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Texture words into the texture cache's span, content hash and decoder.
qvra_fuzz_target(fuzz_ld_texture SOURCES fuzz_ld_texture.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The draw diagnostics' switch values and the translated-text edits.
qvra_fuzz_target(fuzz_ld_diag SOURCES fuzz_ld_diag.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Garbage vertex-program microcode through the processor's run of it that always-left mirroring uses.
qvra_fuzz_target(fuzz_ld_always_left SOURCES fuzz_ld_always_left.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The emulated program's reports over guest pointers and counts the input chooses.
qvra_fuzz_target(fuzz_ld_emu_report SOURCES fuzz_ld_emu_report.cpp LIBS ${QVRA_RUNTIME_LIBS})
