#pragma once
// The factor by which the live-draw renderer widens the 3D picture (1 = as drawn; outside 1..2
// taken as 1): stored, with one line when it changes.
void ld_set_picture_widening(float factor);
float ld_picture_widening();
// The live-draw renderer widened one copy of the picture (the count the change line reports).
void ld_picture_widened_copy();
