# The PPU executable loader. Its seeds are the stand-in's miniature image and its damaged copies,
# written by `make_title --seeds fuzz/corpus/fuzz_loader`.
qvra_fuzz_target(fuzz_loader SOURCES fuzz_loader.cpp LIBS ${QVRA_RUNTIME_LIBS})
