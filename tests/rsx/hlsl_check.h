#pragma once
// Compiles HLSL with glslang's HLSL front end to SPIR-V and validates the module.
#include <string>

enum class HlslStage { Vertex, Pixel };

// Empty when the text compiles (entry point "main") and the SPIR-V validates; else the log.
std::string hlsl_check(const std::string& text, HlslStage stage);
