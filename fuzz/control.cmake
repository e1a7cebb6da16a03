# Fight lines from the environment, the fight file, replays and commands: the line with its
# options, the HUD identity and records texts, the rules word, and the result file's match id.
qvra_fuzz_target(fuzz_fight_line SOURCES fuzz_fight_line.cpp LIBS ${QVRA_RUNTIME_LIBS})
# cmd.json with its refusals and the file variables a command names; QV_DF_FRESH_RANGES.
qvra_fuzz_target(fuzz_control_command SOURCES fuzz_control_command.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The driver's block of replay checkpoints.
qvra_fuzz_target(fuzz_driver_checkpoint SOURCES fuzz_driver_checkpoint.cpp LIBS ${QVRA_RUNTIME_LIBS})
# ui.json through the prompt channel's strict reader.
qvra_fuzz_target(fuzz_ui_prompt SOURCES fuzz_ui_prompt.cpp LIBS ${QVRA_RUNTIME_LIBS})
