#pragma once
// The live-draw benchmarks' renderer: brought up off screen once a process, display buffer 0
// shown from a colour target cleared to the stand-in's sky. False when there is no renderer.
bool ld_bench_sky_up();
