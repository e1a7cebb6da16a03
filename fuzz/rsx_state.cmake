# The live-draw register state and vertex fetch: any method words, both feed paths compared.
qvra_fuzz_target(fuzz_rsx_state SOURCES fuzz_rsx_state.cpp LIBS ${QVRA_RUNTIME_LIBS})
