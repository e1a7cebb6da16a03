# The renderer's guest formats: texture words and sizes, vertex and index arrays.
qvra_fuzz_target(fuzz_renderer_formats SOURCES fuzz_renderer_formats.cpp LIBS ${QVRA_RUNTIME_LIBS})
