# The stand-in's match saved as gameplay clips, twice, by a scripted SELECT+R3 hold (Linux;
# ffprobe checks the files): off screen against the scene's seven points, and in a window of the
# test's X display, whose swap chain may be blue first, against the stage's red.
if(NOT QVRA_WINDOWS)
  set(clips_offscreen_points 640,100,284060 384,440,E03020 896,440,20A0E0 320,600,FF0000 960,600,00FF00
    320,680,0000FF 960,680,FFFFFF)
  set(clips_window_points 320,600,FF0000)
  foreach(mode offscreen window)
    add_test(NAME title.clips_${mode} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clips_run.sh ${mode} $<TARGET_FILE:qvra>
      ${TITLE_EBOOT} ${TITLE_ROOT} ${clips_${mode}_points})
    set_tests_properties(title.clips_${mode} PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endforeach()
endif()
