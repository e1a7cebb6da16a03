# The shader translators. Their seeds are programs of the translation tests' corpus, each behind
# the header its target reads; the targets compile a sample of their output with glslang, through
# the tests' checker.
find_package(glslang REQUIRED)
find_package(SPIRV-Tools REQUIRED)
set(RSX_FUZZ_LIBS ${QVRA_RUNTIME_LIBS} glslang::glslang glslang::SPIRV glslang::glslang-default-resource-limits
  SPIRV-Tools-static)
# glslang is built without type information, which the sanitizer's vptr check would need.
set_source_files_properties(../tests/rsx/hlsl_check.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=vptr")
qvra_fuzz_target(fuzz_fp SOURCES fuzz_fp.cpp ../tests/rsx/hlsl_check.cpp LIBS ${RSX_FUZZ_LIBS})
qvra_fuzz_target(fuzz_vp SOURCES fuzz_vp.cpp ../tests/rsx/hlsl_check.cpp LIBS ${RSX_FUZZ_LIBS})
target_include_directories(fuzz_fp PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_include_directories(fuzz_vp PRIVATE ${PROJECT_SOURCE_DIR}/tests)
