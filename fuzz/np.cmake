# The NP server client's input: server frames through the dispatcher, with the room, list, ranking
# and push records read as the NP libraries read them, and "NPHB" datagrams. Seeds: a selector
# byte (even: frames follow; odd: one datagram follows).
qvra_fuzz_target(fuzz_nphb_frames SOURCES fuzz_nphb_frames.cpp LIBS ${QVRA_RUNTIME_LIBS})
