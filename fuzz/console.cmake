# The debug console's command parser. Seeds: command lines as a user writes them.
qvra_fuzz_target(fuzz_console SOURCES fuzz_console.cpp LIBS ${QVRA_RUNTIME_LIBS})
