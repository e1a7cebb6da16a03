#pragma once
// The stand-in's SPU programs in translated form.

namespace title {

// Registers the translated functions and images with the runtime.
void register_spu_programs();

} // namespace title
