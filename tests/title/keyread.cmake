# Late input in the title's own run. By default the hook unit stops the key-read thread's wakes,
# finds it busy on the frame lock that the main loop holds across its frame wait, hands the lock
# over until the thread parks, takes it back and from then reads the pads on the main thread at
# the top of each frame; the title's checks (one pad step a frame, the lock the loop's, the thread
# ended) pass.
set(late_input_line "\\[netplay\\] late input: the pads are read at the top of each frame by the main thread \\(main loop frame 2; QV_LATE_INPUT=0 leaves it to the game's keyread thread\\)\n")
qvra_expect(title.keyread_takeover CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=60
  STDOUT "Lantern Clash: pads read by the main thread from frame 2\n.*checks passed\n"
  STDERR "\\[netplay\\] semaphore hooks installed\n.*\\[netplay\\] take-over: the keyread thread was still busy at the take-over frame; parked after [0-9]+ ms \\(frame lock handed over and taken back\\)\n${late_input_line}")
# Switched off, the hooks are not installed and the key-read thread reads the pads.
qvra_expect(title.keyread_late_input_off CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=60 ENV QV_LATE_INPUT=0
  STDOUT "Lantern Clash: pads read by the keyread thread\n.*checks passed\n" NOT_STDERR "semaphore hooks|take-over")
# A key-read thread that never parks: the take-over waits 5 s with the lock handed over, gives up
# and leaves the pads to it; the run passes.
qvra_expect(title.keyread_stuck CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV keyread=stuck frames=30 TIMEOUT 90
  STDOUT "Lantern Clash: pads read by the keyread thread\n.*checks passed\n"
  STDERR "\\[netplay\\] take-over: the keyread thread was still busy at the take-over frame; STILL NOT PARKED after [56][0-9][0-9][0-9] ms \\(frame lock handed over and taken back\\)\n\\[netplay\\] late input: the keyread thread does not park -- the game reads the pads itself\n"
  NOT_STDERR "late input: the pads are read")
# The test stall at every frame is said three times only, and the take-over still comes.
qvra_expect(title.test_hitch CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=30 ENV QV_TEST_HITCH=20:1:1
  STDOUT "Lantern Clash: pads read by the main thread from frame 2\n.*checks passed\n"
  STDERR "${late_input_line}"
  STDERR_COUNT "[netplay] QV_TEST_HITCH: the main thread stalls 20 ms (every 1..1 frames)\n" 3)
# One seed, one opening draw, however the two starts go; another seed draws another.
title_readback(offline_seed opening_draw.cmake "-DENV=PS3_NO_DIALOGS=1;PS3_ARGV=frames=10"
  "-DSEEDS=0x1234;0x1234;0x4321")
