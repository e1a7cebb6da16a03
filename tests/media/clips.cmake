# The clip recorder's cases: the pure rules on both targets; FFmpeg's segments and saves (checked
# by ffprobe) on Linux; MemoryStream's COM form and Media Foundation's segments on Windows.
target_sources(test_media PRIVATE clips_test.cpp)
if(QVRA_WINDOWS)
  target_sources(test_media PRIVATE win32/clip_mf_test.cpp)
else()
  target_sources(test_media PRIVATE clips_ffmpeg_test.cpp)
endif()
