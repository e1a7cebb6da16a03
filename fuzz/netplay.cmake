# The session's receive steps fed any datagrams in each state, and its texts from outside. Seeds:
# a connected host receiving a hello and an inputs message; settings, a script, a pad file, a
# controls.ini, a cost text and the screen-side settings.
qvra_fuzz_target(fuzz_netplay_receive SOURCES fuzz_netplay_receive.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_netplay_text SOURCES fuzz_netplay_text.cpp LIBS ${QVRA_RUNTIME_LIBS})
