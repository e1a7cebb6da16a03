# The title's save flow through the save-data library, from the disc layout (DISC) with its hard
# disk at HDD and its saves at SAVES: the dialog answered YES writes NPQZ70412-REC with the title and
# the fixed clock's date in its PARAM.SFO; answered NO nothing is written; "delete" with the policy
# "all" moves the save under .deleted; "flip=resc" flips through cellResc and passes the checks.
file(REMOVE_RECURSE ${HDD} ${SAVES})
# One run with the extra environment `ARGN`; the exit code and standard output.
function(run_title code_var out_var guest_argv)
  set(run ${EMULATOR} ${EXE} ${DISC}/PS3_GAME/USRDIR/EBOOT.BIN)
  list(FILTER run EXCLUDE REGEX "^$")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PS3_NO_DIALOGS=1 "PS3_ARGV=${guest_argv}" PS3_VFS_ROOT=${DISC}
    PS3_HDD0_ROOT=${HDD} PS3_TITLE_ID=NPQZ70412 PS3_SAVEDATA_DIR=${SAVES} PS3_FIXED_TIME=1236254400+ ${ARGN} ${run}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}")
  set(${code_var} ${code} PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
function(expect what code out pattern)
  if(NOT code EQUAL 0 OR NOT out MATCHES "${pattern}" OR NOT out MATCHES "checks passed\n")
    message(FATAL_ERROR "${what}: exit code ${code}\n${out}")
  endif()
endfunction()

set(save ${SAVES}/NPQZ70412-REC)
run_title(code out "frames=10" MSGDIALOG_ANSWER=N)
expect("answered NO" ${code} "${out}" "save dialog answered NO\n.*Lantern Clash: save data NPQZ70412-REC not written\n")
if(EXISTS ${save})
  message(FATAL_ERROR "answered NO, yet ${save} exists")
endif()

run_title(code out "frames=10")
expect("answered YES" ${code} "${out}" "save dialog answered YES\n.*Lantern Clash: save data NPQZ70412-REC written \\(run 1\\)\n")
file(READ ${save}/PARAM.SFO sfo)
if(NOT sfo MATCHES "^TITLE=Lantern Clash\nSUB_TITLE=Match record\nDETAIL=2009-03-05T12:00:[0-9][0-9]Z\nATTRIBUTE=0\nLIST_PARAM=\n$")
  message(FATAL_ERROR "PARAM.SFO of the save:\n${sfo}")
endif()
foreach(f RECORD.DAT ICON0.PNG PARAM.PFD)
  if(NOT EXISTS ${save}/${f})
    message(FATAL_ERROR "the save has no ${f}")
  endif()
endforeach()
if(NOT out MATCHES "video out 1280x720 16:9\n")
  message(FATAL_ERROR "no video-out line:\n${out}")
endif()

run_title(code out "frames=10;flip=resc;delete" PS3_SAVEDATA_DELETE=all)
expect("delete with flip=resc" ${code} "${out}"
  "written \\(run 2\\)\n.*\\[cellResc\\] SetConvertAndFlip\\(src=1\\) -> flip, 2 display buffer\\(s\\)\n.*Lantern Clash: saves deleted \\(answer 0\\)\n")
file(GLOB trash ${SAVES}/.deleted/NPQZ70412-REC.*)
if(EXISTS ${save} OR NOT trash)
  message(FATAL_ERROR "the save was not moved under .deleted:\n${out}")
endif()
