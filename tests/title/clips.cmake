# The stand-in's match saved as gameplay clips, twice, by a scripted SELECT+R3 hold (Linux;
# ffprobe checks the files): off screen against the scene's seven points, and in a window of the
# test's X display, whose swap chain may be blue first, against the stage's red.
if(NOT QVRA_WINDOWS)
  set(clips_offscreen_points 640,100,284060 384,440,E03020 896,440,20A0E0 320,600,FF0000 960,600,00FF00
    320,680,0000FF 960,680,FFFFFF)
  set(clips_window_points 320,600,FF0000)
  # One run of seconds per preset: the sanitizers' build takes the off-screen one only.
  set(clips_modes offscreen)
  set(clips_env "ASAN_OPTIONS=detect_leaks=0")
  if(QVRA_SANITIZE)
    list(APPEND clips_env CLIPS_MIN_FPS=8)
  else()
    list(APPEND clips_modes window)
  endif()
  foreach(mode IN LISTS clips_modes)
    add_test(NAME title.clips_${mode} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clips_run.sh ${mode} $<TARGET_FILE:qvra>
      ${TITLE_EBOOT} ${TITLE_ROOT} ${clips_${mode}_points})
    # Each runs alone: its pad holds are real time, and the clip's frame rate is part of the check.
    # Beside a full machine's other tests the window run once ended early (status 143).
    set_tests_properties(title.clips_${mode} PROPERTIES TIMEOUT 120 ENVIRONMENT "${clips_env}" RUN_SERIAL TRUE)
  endforeach()
endif()
# Under Wine there is no MP4 sink writer or H.264 encoder transform: the first segment fails with
# hardware transforms and again without, clips turn off with their line and the title runs on.
if(QVRA_WINDOWS)
  title_readback(clips_wine pad_readback.cmake
    "-DENV=PS3_NO_DIALOGS=1;RSX_OFFSCREEN=1;PS3_ARGV=frames=180;PS3_CLIPS=1;PS3_CLIPS_SECONDS=5;PS3_CLIPS_DIR=${CMAKE_CURRENT_BINARY_DIR}/clips_wine"
    "-DEXPECT=\\[clips\\] hardware path unavailable. retry software H\\.264\n;\\[clips\\] disabled: Media Foundation/capture error 0x[0-9a-f]+\n;checks passed")
endif()
