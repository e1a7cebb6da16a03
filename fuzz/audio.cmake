# The sound settings as a user types them: the test hooks' time lists and the bounded numbers.
qvra_fuzz_target(fuzz_audio_settings SOURCES fuzz_audio_settings.cpp LIBS ${QVRA_RUNTIME_LIBS})
