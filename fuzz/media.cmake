# The ATRAC libraries' outside input: RIFF headers, the game's stream exchanges (adds, answer words a
# rollback rewrote, fs-read records) with a fake decoder, and cellAdec's AUs and stream parameters
# through the real decoder.
qvra_fuzz_target(fuzz_atrac_riff SOURCES fuzz_atrac_riff.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_atrac_stream SOURCES fuzz_atrac_stream.cpp ../title/image/atrac3p_writer.cpp
  LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_adec_au SOURCES fuzz_adec_au.cpp ../title/image/atrac3p_writer.cpp LIBS ${QVRA_RUNTIME_LIBS})
