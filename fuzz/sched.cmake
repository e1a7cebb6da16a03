# The scheduling settings, CPU lists and watch lists. Seeds: the settings' values
# separated by NUL bytes, in the order fuzz_sched.cpp names them.
qvra_fuzz_target(fuzz_sched SOURCES fuzz_sched.cpp LIBS ${QVRA_RUNTIME_LIBS})
