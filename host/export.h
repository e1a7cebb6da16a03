#pragma once
// The runtime program's interface that the game library binds by name.
#if defined(_WIN32) && defined(QVRA_GAME_LIBRARY)
#define QVRA_EXPORT __declspec(dllimport)
#elif defined(_WIN32)
#define QVRA_EXPORT __declspec(dllexport)
#else
#define QVRA_EXPORT __attribute__((visibility("default")))
#endif
