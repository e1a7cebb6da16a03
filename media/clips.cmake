# Gameplay clips: the recorder over the target's media libraries (FFmpeg's libavformat, libx264
# and aac on Linux; Media Foundation on Windows).
target_sources(qvra_media PRIVATE
  clips.cpp clips_worker.cpp clips_stream.cpp clips_store.cpp clips_audio.cpp clips_convert.cpp clips_settings.cpp
  display_media_slots.cpp)
if(QVRA_WINDOWS)
  target_sources(qvra_media PRIVATE win32/clip_mf.cpp win32/clip_memory_stream.cpp)
  target_link_libraries(qvra_media PUBLIC mfplat mfreadwrite mfuuid ole32 oleaut32)
else()
  target_sources(qvra_media PRIVATE clips_ffmpeg.cpp)
  pkg_check_modules(CLIPS_AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
  target_link_libraries(qvra_media PUBLIC PkgConfig::CLIPS_AVFORMAT)
endif()
# The conversion runs for every captured frame: optimised in the debugging builds too, so that the
# sanitizers' runs still keep up with the capture.
# (Without the shared precompiled header: GCC 12 fails inside on a unit optimised apart from it
# under the sanitizers.)
set_source_files_properties(clips_convert.cpp PROPERTIES COMPILE_OPTIONS -O2 SKIP_PRECOMPILE_HEADERS ON)
