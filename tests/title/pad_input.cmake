# The fighters moved by pad input: the back end's scripted pad files, cellPad's own file, the read
# log and the latency trace, each through the title's run; then a frame dump of a walk.
set(pad_dir ${CMAKE_CURRENT_BINARY_DIR}/pad)
title_readback(pad_right pad_readback.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=120;PS3_PAD_FILE=${pad_dir}/right.txt"
  "-DFILE=${pad_dir}/right.txt" "-DTEXT=RIGHT" "-DEXPECT=Lantern Clash: P1 x=672 hp=1000, P2 x=832 hp=1000\n")
# LEFT for 20 reads: the key-read thread makes the first two (one after frame 1's work, one at the
# take-over in frame 2), the main thread one a frame from frame 2 on, so P1 walks in frames 2 to 19.
title_readback(pad_file_left pad_readback.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=60;PAD_FILE=${pad_dir}/command.txt"
  "-DFILE=${pad_dir}/command.txt" "-DTEXT=0x0080 20" "-DEMPTIED=1"
  "-DEXPECT=\\[cellPad\\] PAD_FILE press 0x0080\n;Lantern Clash: P1 x=248 hp=1000, P2 x=832 hp=1000\n")
title_readback(pad_right_cross pad_readback.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=200;PS3_PAD_FILE=${pad_dir}/right_cross.txt"
  "-DFILE=${pad_dir}/right_cross.txt" "-DTEXT=RIGHT CROSS" "-DHITS=1")
title_readback(pad_file2_left pad_readback.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=120;PS3_PAD_FILE2=${pad_dir}/left.txt"
  "-DFILE=${pad_dir}/left.txt" "-DTEXT=LEFT" "-DEXPECT=Lantern Clash: P1 x=320 hp=1000, P2 x=480 hp=1000\n")
title_readback(pad_read_log pad_readback.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=30;PS3_PAD_READ_LOG=${pad_dir}/reads.txt"
  "-DLOG=${pad_dir}/reads.txt" "-DLOG_LINES=20" "-DLOG_LINE=^[0-9]+ [12] [0-9A-F][0-9A-F][0-9A-F][0-9A-F] [0-9A-F][0-9A-F][0-9A-F][0-9A-F] G$"
  "-DEXPECT=checks passed\n")
title_readback(pad_read_log_refused pad_readback.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=5;PS3_PAD_READ_LOG=${pad_dir}/none/reads.txt"
  "-DEXPECT=\\[cellPad\\] PS3_PAD_READ_LOG=[^\n]*/none/reads.txt: cannot write\n;checks passed\n")
title_readback(pad_latency pad_readback.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=30;PS3_PAD_LATENCY=1;PS3_PAD_FILE=${pad_dir}/latency.txt"
  "-DFILE=${pad_dir}/latency.txt" "-DTEXT=RIGHT T=12345" "-DEXPECT=\\[pad-lat\\] port 1 event T=12345: ")

# A walk to the right seen in the last frame dump (RIGHT scripted for 160 reads, P1 at the wall P2
# makes after 88): P1's colour at its new place, the clear colour where it stood. Linux only: under Wine the translated vertex program does not compile (above).
if(NOT QVRA_WINDOWS)
  title_readback(pad_picture picture_readback.cmake
    "-DENV=PS3_NO_DIALOGS=1;RSX_OFFSCREEN=1;DISPLAY=;WAYLAND_DISPLAY=;PRISMOTE_DUMP_SKIP=200;PAD_SCRIPT=0:0x20 0.6:0x20 1.2:0x20 1.8:0x20"
    "-DDUMPS=${CMAKE_CURRENT_BINARY_DIR}/pad_picture" "-DPOINTS=736,440,E03020;384,440,284060;896,440,20A0E0")
  set_tests_properties(title.pad_picture PROPERTIES TIMEOUT 120)
  add_test(NAME title.pad_keys_end_to_end
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/pad_keys_end_to_end.sh $<TARGET_FILE:qvra> ${TITLE_EBOOT})
  set_tests_properties(title.pad_keys_end_to_end PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 90
    ENVIRONMENT "${QVRA_TITLE_ENV}${CMAKE_CURRENT_BINARY_DIR}/hdd0/pad_keys_end_to_end")
endif()

# The fight: with no input the fighters stand through the intro and the round; the demo match ends
# the same at two rates with one seed (fast enough to be quick: 1,600 frames at 120 and 200 Hz; the
# sound off, its output keeps the console's pace whatever the beat; no picture is checked).
title_readback(fight_stands pad_readback.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=90"
  "-DEXPECT=Lantern Clash: P1 x=320 hp=1000, P2 x=832 hp=1000\n;checks passed\n")
title_readback(fight_two_rates fight_readback.cmake "-DENV=PS3_NO_DIALOGS=1;${QVRA_NO_PICTURE_ENV};PS3_NO_AUDIO=1" "-DHZ=120;200"
  "-DSEED=7" "-DFRAMES=1600")
# Starved of processors (two cores, a neighbour test), the runs take the time their work takes, not
# their pace: under Wine and the sanitizers that is several times the optimised build's.
set(fight_timeout 120)
if(QVRA_WINDOWS OR QVRA_SANITIZE)
  set(fight_timeout 300)
endif()
set_tests_properties(title.fight_two_rates PROPERTIES TIMEOUT ${fight_timeout})
