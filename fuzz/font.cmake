# cellFont fed any font from guest memory: open, metrics and a glyph rendered. Seeds: the head of a
# TrueType file and a file cut short.
qvra_fuzz_target(fuzz_font SOURCES fuzz_font.cpp LIBS ${QVRA_RUNTIME_LIBS})
