# The game patches on the stand-in's run: each switch of the hooks changes what the title answers
# or prints, in a run of its own. Included by CMakeLists.txt beside it.
set(versus_dir ${CMAKE_CURRENT_BINARY_DIR}/versus)
file(MAKE_DIRECTORY ${versus_dir}/unlock_check ${versus_dir}/camera)

# Every default run installs the online throw-break rule on the command evaluator.
qvra_expect(title.throw_break_installed CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=10 STDOUT "checks passed\n"
  STDERR "\\[netplay\\] throw breaks: timed input-command endpoint rule installed \\(evaluator 0x000EF7BC\\)\n")

# A 4:3 display: the game's own 4:3 camera, set up and set to mode 0 at the round start; with
# QV_ASPECT_CAMERA=16:9 the detours keep the camera's 16:9 framing and mode 1, and the picture is
# widened.
qvra_expect(title.aspect_true_43 CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=90 ENV PS3_VIDEO_ASPECT=4:3
  STDOUT "Lantern Clash: camera aspect 4:3 \\(set-mode 0\\)\n.*checks passed\n"
  STDERR "\\[df\\] aspect: True 4:3 with the game's own 4:3 camera\n" NOT_STDERR "3D picture widened|framing kept")
qvra_expect(title.aspect_camera_16_9 CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=90
  ENV "PS3_VIDEO_ASPECT=4:3;QV_ASPECT_CAMERA=16:9"
  STDOUT "Lantern Clash: camera aspect 16:9 \\(set-mode 1\\)\n.*checks passed\n"
  STDERR "\\[display\\] 3D picture widened to the middle 4:3 of the 16:9 camera [^\n]*\n.*\\[df\\] aspect: QV_ASPECT_CAMERA=16:9 \\(research\\) [^\n]*: on\n.*\\[df\\] aspect: camera set-up -> 16:9 framing kept \\(QV_ASPECT_CAMERA=16:9; HUD 4:3\\)\n.*\\[df\\] aspect: set-mode\\(0\\) -> 1 \\(16:9 camera\\)\n"
  NOT_STDERR "True 4:3 with")

# The versus flow's select screen: the boss cell and the shop as the save has them, then with
# QV_UNLOCK_MORVANE=1 and QV_UNLOCK_ITEMS=1 the cell open and the items free while the save's byte
# stays as it was (one of the title's checks).
qvra_expect(title.versus_unlocks_saved CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=70 versus
  STDOUT "Lantern Clash: boss cell locked\n.*Lantern Clash: shop total 490\n.*checks passed\n" NOT_STDERR "unlock:")
qvra_expect(title.versus_unlocks_open CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=70 versus
  ENV "QV_UNLOCK_MORVANE=1;QV_UNLOCK_ITEMS=1"
  STDOUT "Lantern Clash: boss cell selectable\n.*Lantern Clash: shop total 0\n.*checks passed\n"
  STDERR "\\[df\\] unlock: Ostrak 5 stages as the save has them; Morvane and the random cell unlocked \\(QV_UNLOCK_MORVANE=1; the save is not changed\\)\n.*\\[df\\] unlock: customization items free \\(QV_UNLOCK_ITEMS=1: every price 0; the Brassmark stays as it is\\)\n")
# The select trace follows its cursors, the choices and the fighter words they set.
qvra_expect(title.versus_select_trace CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=70 versus ENV QV_SELECT_TRACE=1
  STDOUT "checks passed\n"
  STDERR "\\[df\\] select trace 1: P1 cell 0 state 00 model 0x0\n.*\\[df\\] select trace 11: P1 cell 1 state 00 model 0x0\n.*\\[df\\] select trace 41: P1 cell 0 state 01 model 0x100\n.*\\[df\\] select trace 41: P1 fighter word 0x00000100\n.*\\[df\\] select trace 51: P2 cell 2 state 01 model 0x102\n.*\\[df\\] select trace 51: P2 fighter word 0x00000102\n")
# One offline seed pins the select screen: the mode manager found by its class, the pinning line,
# and every call of the game's seed functions made with the game's TOC (one of the title's checks).
qvra_expect(title.versus_seed_pins_select CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=70 versus
  ENV QV_OFFLINE_SEED=0x1234
  STDOUT "Lantern Clash: seed functions called [1-9][0-9]* times, TOC 0x00470540\n.*checks passed\n"
  STDERR "\\[df\\] frame 0: mode manager at 0x10108000\n.*\\[netplay\\] offline: select screen 1, TLS generator pinned to 0x7E1ED5D9 \\(QV_OFFLINE_SEED\\)\n"
  STDERR_COUNT "TLS generator pinned" 1)
# The demo's first round ends some 800 frames in (60 of select, then the fight): the offline aid presses
# START on both ports at once and the pause ends; without it the pause lasts its 120 frames.
set(versus_demo "${QVRA_NO_PICTURE_ENV};PS3_NO_AUDIO=1;PS3_VBLANK_HZ=200;QV_OFFLINE_SEED=7")
# The paced versus runs take several times as long under Wine and the sanitizers on a loaded machine.
set(versus_timeout 120)
if(QVRA_WINDOWS OR QVRA_SANITIZE)
  set(versus_timeout 300)
endif()
qvra_expect(title.versus_auto_skip CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=1000 versus demo hz=200
  ENV "${versus_demo};QV_AUTO_SKIP_OFFLINE=1" TIMEOUT ${versus_timeout}
  STDOUT "Lantern Clash: round 1 to P1 at frame [0-9]+\n.*Lantern Clash: round 1 end skipped by START after 1 frames\n.*checks passed\n"
  STDERR "\\[netplay\\] offline: replays and round endings are skipped \\(QV_AUTO_SKIP_OFFLINE=1\\)\n.*\\[netplay\\] offline auto-skip: START pressed on both ports after a round \\(round state 8, part 1, game type 4; ")
qvra_expect(title.versus_round_pause CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=1200 versus demo hz=200
  ENV "${versus_demo}" TIMEOUT ${versus_timeout}
  STDOUT "Lantern Clash: round 1 to P1 at frame [0-9]+\n.*Lantern Clash: round 1 end ended after 120 frames\n.*checks passed\n"
  NOT_STDERR "auto-skip")

# The call tracer, started by the unlock trace at level 2. Naming the unlock check it detours the
# check first, which the unlock unit then cannot detour; naming the camera's two functions, each
# round start's calls become lines of rb_calls.log in the working folder.
qvra_expect(title.calltrace_unlock_check CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=70 versus
  ENV "QV_UNLOCK_TRACE=2;QV_RB_CALLTRACE=0x2A732C" STDOUT "Lantern Clash: boss cell locked\n"
  STDERR "\\[rb\\] call trace: 1 functions traced, 0 skipped \\(rb_calls.log\\)\n.*\\[df\\] unlock: 0x2A732C not detourable -- unlocks as the save has them\n"
  FILE_MATCH ${versus_dir}/unlock_check/rb_calls.log "^C 0 0 t1 2A732C 10 [^\n]* -> 0\nC 0 0 t1 2A732C 20 [^\n]* -> 0\n$")
set_tests_properties(title.calltrace_unlock_check PROPERTIES WORKING_DIRECTORY ${versus_dir}/unlock_check)
qvra_expect(title.calltrace_camera CODE 0 ARGS ${TITLE_EBOOT} GUEST_ARGV frames=90
  ENV "QV_UNLOCK_TRACE=2;QV_RB_CALLTRACE=0x816D4,0x80F10"
  STDERR "\\[rb\\] call trace: 2 functions traced, 0 skipped \\(rb_calls.log\\)\n"
  FILE_MATCH ${versus_dir}/camera/rb_calls.log "^C 0 0 t1 0816D4 [^\n]* -> 0\nC 0 0 t1 080F10 1 [^\n]* -> 1\n$")
set_tests_properties(title.calltrace_camera PROPERTIES WORKING_DIRECTORY ${versus_dir}/camera)
