# Fight lines from the environment, the fight file, replays and commands: the line with its
# options, the HUD identity and records texts, the rules word, and the result file's match id.
qvra_fuzz_target(fuzz_fight_line SOURCES fuzz_fight_line.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The debug tools' lists: scripts inline and as file text, frame lists, dump and guard ranges,
# pokes, watched words and watchpoints, finds and shots.
qvra_fuzz_target(fuzz_df_lists SOURCES fuzz_df_lists.cpp LIBS ${QVRA_RUNTIME_LIBS})
