# The rollback engine's outside input: state capsules (some come from the other player) and the
# executable the prefix reference is read from.
qvra_fuzz_target(fuzz_capsule SOURCES fuzz_capsule.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_prefix_reference SOURCES fuzz_prefix_reference.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Saved random streams: practice round starts and replay checkpoints read them from files.
qvra_fuzz_target(fuzz_rng_blob SOURCES fuzz_rng_blob.cpp LIBS ${QVRA_RUNTIME_LIBS})
# The rollback tools' settings: tracer ranges and pairs, levels, dump lists and the harness's
# numbers. Seeds: each setting's forms as the tools' notes give them.
qvra_fuzz_target(fuzz_rollback_tools SOURCES fuzz_rollback_tools.cpp LIBS ${QVRA_RUNTIME_LIBS})
