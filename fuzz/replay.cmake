# Replay files as a player receives them: the whole file (magic, summary line, zlib payload) and
# the payload parser.
qvra_fuzz_target(fuzz_replay_file SOURCES fuzz_replay_file.cpp LIBS ${QVRA_RUNTIME_LIBS})
