/*
 * Asks the system whether user-mode shadow stacks are enabled for this process; a missing call or
 * a failed query counts as not enforced.
 */
#include "host/shadow_stack.h"

#include <windows.h>

// Looked up by name: older Windows versions lack the call.
bool host_shadow_stacks_enforced() {
    using GetPolicy = BOOL(WINAPI*)(HANDLE, PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto get = kernel ? reinterpret_cast<GetPolicy>(reinterpret_cast<void*>(
                            GetProcAddress(kernel, "GetProcessMitigationPolicy")))
                      : nullptr;
    if (!get) return false;
    PROCESS_MITIGATION_USER_SHADOW_STACK_POLICY policy{};
    if (!get(GetCurrentProcess(), ProcessUserShadowStackPolicy, &policy, sizeof policy)) return false;
    // Just the enable bit decides; the policy's strict and audit bits are not considered.
    return policy.EnableUserShadowStack != 0;
}
