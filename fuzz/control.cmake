# Fight lines from the environment, the fight file, replays and commands: the line with its
# options, the HUD identity and records texts, the rules word, and the result file's match id.
qvra_fuzz_target(fuzz_fight_line SOURCES fuzz_fight_line.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The practice folder's settings.txt and char%02d.txt, damaged or another player's, and the
# training trace's range list. Seeds: a settings file, a recordings file with two slots, one with a
# damaged entry, a trace range list.
qvra_fuzz_target(fuzz_practice_files SOURCES fuzz_practice_files.cpp LIBS ${QVRA_RUNTIME_LIBS})
# controls.ini's training sections through the pads' reader: labels by player and the overlay
# toggle. Seeds: names, names1 and names2 sections, a quoted UTF-8 label, toggles good and bad.
qvra_fuzz_target(fuzz_controls_ini SOURCES fuzz_controls_ini.cpp LIBS ${QVRA_RUNTIME_LIBS})
# cmd.json with its refusals and the file variables a command names; QV_DF_FRESH_RANGES.
qvra_fuzz_target(fuzz_control_command SOURCES fuzz_control_command.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The driver's block of replay checkpoints.
qvra_fuzz_target(fuzz_driver_checkpoint SOURCES fuzz_driver_checkpoint.cpp LIBS ${QVRA_RUNTIME_LIBS})
