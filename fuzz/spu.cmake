# The SPU ELF routines: the extent of an SPU program and loading it into a local store.
qvra_fuzz_target(fuzz_spu_elf SOURCES fuzz_spu_elf.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The SPU interpreter on any SPU words. Seeds: an entry word, then a local store image (the
# stand-in's SPU programs, small loops, channel and DMA code).
qvra_fuzz_target(fuzz_spu_interp SOURCES fuzz_spu_interp.cpp LIBS ${QVRA_RUNTIME_LIBS})
# SPURS job chains, job lists, descriptors and queue words from guest bytes, walked with a counting
# job. Seeds: a chain of a job, a job list, a guard, a call and an end over descriptors of the
# counting job's code.
qvra_fuzz_target(fuzz_spurs_chain SOURCES fuzz_spurs_chain.cpp LIBS ${QVRA_RUNTIME_LIBS})
