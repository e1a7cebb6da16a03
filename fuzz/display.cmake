# The display's settings, read from the environment, and the window fit and status text over them.
qvra_fuzz_target(fuzz_display_settings SOURCES fuzz_display_settings.cpp LIBS ${QVRA_RUNTIME_LIBS})
