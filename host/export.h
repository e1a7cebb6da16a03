#pragma once
// The runtime program's interface that the game library binds by name.
#if defined(_WIN32) && defined(QVRA_GAME_LIBRARY)
#define QVRA_EXPORT __declspec(dllimport)
#elif defined(_WIN32)
#define QVRA_EXPORT __declspec(dllexport)
#else
#define QVRA_EXPORT __attribute__((visibility("default")))
#endif

// The entries translated code calls on nearly every block: each starts a cache line, in the hot
// text with the others, so that its short fast path is fetched the same way wherever the linker
// puts the rest of the program.
#define QVRA_HOT_ENTRY __attribute__((hot, aligned(64)))
