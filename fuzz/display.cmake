# The display's settings, read from the environment, and the window fit and status text over them.
qvra_fuzz_target(fuzz_display_settings SOURCES fuzz_display_settings.cpp LIBS ${QVRA_RUNTIME_LIBS})
# Overlay text as peers may send it: the character walk, the glyph test, the width, the layout
# and the placement over any bytes. Seeds: names with umlauts, a check mark, arrows, invalid UTF-8.
qvra_fuzz_target(fuzz_overlay_text SOURCES fuzz_overlay_text.cpp LIBS ${QVRA_RUNTIME_LIBS})
