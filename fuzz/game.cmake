# The game content's PARAM.SFO. Seeds: a title's file and damaged copies.
qvra_fuzz_target(fuzz_param_sfo SOURCES fuzz_param_sfo.cpp LIBS ${QVRA_RUNTIME_LIBS})
