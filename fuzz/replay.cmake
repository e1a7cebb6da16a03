# Replay files as a player receives them: the whole file (magic, summary line, zlib payload) and
# the payload parser.
qvra_fuzz_target(fuzz_replay_file SOURCES fuzz_replay_file.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Start capsules, round indexes and playback cursor blobs: refused without a change, or taken.
qvra_fuzz_target(fuzz_replay_side_files SOURCES fuzz_replay_side_files.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Live streams as a spectator tails them, in two parts: bounded, consistent, refusals harmless.
qvra_fuzz_target(fuzz_replay_live SOURCES fuzz_replay_live.cpp LIBS ${QVRA_RUNTIME_LIBS})
