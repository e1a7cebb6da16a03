# The save folders' texts and the panels' icons. Seeds: a save's PARAM.SFO and PARAM.PFD; small
# images and a header that claims too many pixels.
qvra_fuzz_target(fuzz_save_text SOURCES fuzz_save_text.cpp LIBS ${QVRA_RUNTIME_LIBS})
qvra_fuzz_target(fuzz_sysui_icon SOURCES fuzz_sysui_icon.cpp LIBS ${QVRA_RUNTIME_LIBS})
