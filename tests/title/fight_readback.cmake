# Runs the title's demo match once per rate of HZ (the guest's beat and the display's vblanks both
# at that rate, FRAMES frames) with one QV_OFFLINE_SEED, and checks that every run ends the same
# match: one "match over" line, the same in each. Each rate starts from a hard disk of its own,
# emptied first: the save and the trophies one run writes are not the next one's start.
string(REGEX MATCH "PS3_HDD0_ROOT=([^;]*)" hdd "${TITLE_ENV}")
set(hdd "${CMAKE_MATCH_1}")
if(hdd STREQUAL "")
  message(FATAL_ERROR "TITLE_ENV names no PS3_HDD0_ROOT")
endif()
set(first "")
foreach(hz IN LISTS HZ)
  file(REMOVE_RECURSE "${hdd}/${hz}")
  set(RUN_ENV "QV_OFFLINE_SEED=${SEED}" "PS3_VBLANK_HZ=${hz}" "PS3_ARGV=frames=${FRAMES}\\;demo\\;hz=${hz}"
    "PS3_HDD0_ROOT=${hdd}/${hz}")
  include(${CMAKE_CURRENT_LIST_DIR}/run_title.cmake)
  string(REGEX MATCHALL "Lantern Clash: match over at frame [0-9]+: winner P[12], rounds [0-2]-[0-2], fight hash [0-9a-f]+\n"
    lines "${out}")
  list(LENGTH lines n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "hz=${hz}: ${n} match-over lines\n--- stdout ---\n${out}")
  endif()
  message(STATUS "hz=${hz}: ${lines}")
  if(first STREQUAL "")
    set(first "${lines}")
  elseif(NOT lines STREQUAL first)
    message(FATAL_ERROR "hz=${hz} ended another match:\n${lines}than the first rate's\n${first}")
  endif()
endforeach()
