#pragma once
// Whether the host enforces hardware shadow stacks on this process: a jump that skips frames
// without unwinding them would then fault.
bool host_shadow_stacks_enforced();
