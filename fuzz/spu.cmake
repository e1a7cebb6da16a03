# The SPU ELF routines: the extent of an SPU program and loading it into a local store.
qvra_fuzz_target(fuzz_spu_elf SOURCES fuzz_spu_elf.cpp LIBS ${QVRA_RUNTIME_LIBS})
