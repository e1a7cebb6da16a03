# The hook unit's settings as a user types them: the range lists and the decimal lists and fields,
# the scripted presses and the cut lists.
qvra_fuzz_target(fuzz_hooks_lists SOURCES fuzz_hooks_lists.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The executable on the command line: any file is identified as one build or none.
qvra_fuzz_target(fuzz_hooks_identify SOURCES fuzz_hooks_identify.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The session settings, the call-trace list and the match id or reason in the result object.
qvra_fuzz_target(fuzz_hooks_session SOURCES fuzz_hooks_session.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The replay command file: any bytes, as the poll reads them.
qvra_fuzz_target(fuzz_replay_command SOURCES fuzz_replay_command.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Replay checkpoints from a replay file or the cache: restored on fakes of their four parts.
qvra_fuzz_target(fuzz_replay_checkpoint SOURCES fuzz_replay_checkpoint.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The game's data pack: stored bytes decoded, unpacked bytes parsed into item tables.
qvra_fuzz_target(fuzz_game_pack SOURCES fuzz_game_pack.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Costume tables from a peer, recorded blocks and SYS-DATA saves.
qvra_fuzz_target(fuzz_costume_table SOURCES fuzz_costume_table.cpp LIBS ${QVRA_RUNTIME_LIBS})
