# cellPad's test injections: the PAD_SCRIPT, PAD_STICK and PAD_FILE texts. Seeds: the three texts
# separated by NUL bytes.
qvra_fuzz_target(fuzz_pad_inject SOURCES fuzz_pad_inject.cpp LIBS ${QVRA_RUNTIME_LIBS})
