# The PPU executable loader. Its seeds are the stand-in's miniature image and its damaged copies,
# written by `make_title --seeds fuzz/corpus/fuzz_loader`, and argv_at_0d800000.elf: the miniature
# with its data segment moved to end at the SPU image staging area (the stand-in's data cannot move).
qvra_fuzz_target(fuzz_loader SOURCES fuzz_loader.cpp LIBS ${QVRA_RUNTIME_LIBS})
