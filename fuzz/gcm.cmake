# The command FIFO walker: any stream of words, walked within its budget.
qvra_fuzz_target(fuzz_fifo SOURCES fuzz_fifo.cpp LIBS ${QVRA_RUNTIME_LIBS})
