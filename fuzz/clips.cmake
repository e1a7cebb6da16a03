# The clip recorder's outside input: captured frames of any shape into the NV12 conversion, and
# its switches.
qvra_fuzz_target(fuzz_clip_convert SOURCES fuzz_clip_convert.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_clip_settings SOURCES fuzz_clip_settings.cpp LIBS ${QVRA_RUNTIME_LIBS})
