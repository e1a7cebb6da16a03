#include "host/crt_math.h"

#include <windows.h>

#include <initializer_list>

// The switch lives in the Microsoft C runtimes that have one; the one this program uses may not.
bool host_crt_math_disable_fma3() {
    using SetFma3 = int(__cdecl*)(int);
    for (const wchar_t* crt : {L"ucrtbase.dll", L"msvcrt.dll"}) {
        HMODULE m = GetModuleHandleW(crt);
        if (!m) continue;
        if (auto set =
                reinterpret_cast<SetFma3>(reinterpret_cast<void*>(GetProcAddress(m, "_set_FMA3_enable")))) {
            set(0);
            return true;
        }
    }
    return false;
}
