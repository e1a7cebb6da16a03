#pragma once
// The hooks' start-up: one ordered list in place of static initialisers, so that the build is
// identified before any layer maps its addresses.
void hook_startup(int argc, char** argv);
