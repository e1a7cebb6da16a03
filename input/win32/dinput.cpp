// DirectInput 8 game controllers, read into the DIJOYSTATE2 layout.
#define DIRECTINPUT_VERSION 0x0800
#include <dinput.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "input/pad_assign.h"
#include "input/pad_device.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"
#include "input/win32/pads.h"

namespace {

// Opens DirectInput game controllers and turns their state into the back end's numbered buttons,
// hats and axes. The interface is created once at start; each enumeration then collects the
// attached devices, filters them, configures the new ones and adds them to the table, which owns
// them from then on. A read takes the current state and, for a buffered device, also drains the
// events since the last read, so that a press already released is still seen. Without the
// interface, enumeration does nothing.
constexpr int kInstances = 32;
// One read fetches at most 8 * 32 = 256 events, so a device that keeps sending cannot hold the
// reader in the loop.
constexpr DWORD kBufferEvents = 64, kEventsPerCall = 32, kCallsMax = 8;
constexpr LONG kAxisMin = -32768, kAxisMax = 32767;
constexpr DWORD kVersion = 0x0800;

IDirectInput8W* g_di = nullptr;

struct Enumerated {
    DIDEVICEINSTANCEW inst[kInstances];
    int count;
};

BOOL CALLBACK collect(const DIDEVICEINSTANCEW* inst, void* ctx) {
    auto* e = static_cast<Enumerated*>(ctx);
    // Ends the enumeration once the array is full; further devices are ignored in this pass. The
    // entry is copied because DirectInput's pointer is valid only during the callback.
    if (e->count >= kInstances) return DIENUM_STOP;
    e->inst[e->count++] = *inst;
    return DIENUM_CONTINUE;
}

// The instance GUID as the table's 64-bit identity (FNV-1a of its bytes).
uint64_t identity(const GUID& g) {
    uint64_t h = 0xCBF29CE484222325ull;
    const auto* b = reinterpret_cast<const uint8_t*>(&g);
    for (size_t i = 0; i < sizeof g; i++)
        h = (h ^ b[i]) * 0x100000001B3ull;
    // Keeps 0 out of the identities: a hash that comes to 0 becomes 1.
    return h ? h : 1;
}

// Text that does not fit, or cannot be converted, becomes an empty string, not a cut one. cap must
// be at least 1.
void utf8(const wchar_t* w, char* out, int cap) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, out, cap, nullptr, nullptr);
    if (n <= 0) out[0] = 0;
    out[cap - 1] = 0;
}

// Windows puts IG_ into the device path of a pad that XInput also serves. Requiring three
// characters at each step keeps the comparison inside the string.
bool contains_ig(const char* path) {
    for (const char* p = path; p[0] && p[1] && p[2]; p++)
        if ((p[0] == 'I' || p[0] == 'i') && (p[1] == 'G' || p[1] == 'g') && p[2] == '_') return true;
    return false;
}

IDirectInputDevice8W* device_of(PadDevice* d) {
    return static_cast<IDirectInputDevice8W*>(d->handle);
}

void mark_axis_seen(PadDeviceInput* out, int axis, int32_t v) {
    // Each axis has two codes, positive then negative: axis 2 gives PAD_CODE_AXIS + 4 or + 5. A
    // value within half travel marks nothing. The bit is counted from PAD_CODE_HAT, since hats and
    // axes share seen_other.
    int code = v > PAD_AXIS_HALF    ? PAD_CODE_AXIS + 2 * axis
               : v < -PAD_AXIS_HALF ? PAD_CODE_AXIS + 2 * axis + 1
                                    : -1;
    if (code >= 0) out->seen_other |= 1u << (code - PAD_CODE_HAT);
}

// Drains the event buffer; presses are marked seen once the device was primed.
bool drain(PadDevice* d, PadDeviceInput* out) {
    DIDEVICEOBJECTDATA events[kEventsPerCall];
    for (DWORD call = 0; call < kCallsMax; call++) {
        DWORD n = kEventsPerCall;
        // A buffer overflow is a success code in DirectInput, so lost events alone do not fail the
        // read.
        if (FAILED(device_of(d)->GetDeviceData(sizeof(DIDEVICEOBJECTDATA), events, &n, 0))) return false;
        // Until the device is primed, events are fetched but not marked, so presses from before
        // its first read do not appear as taps.
        for (DWORD i = 0; i < n && d->primed; i++) {
            DWORD ofs = events[i].dwOfs, v = events[i].dwData;
            if (ofs >= DIJOFS_BUTTON(0) && ofs <= DIJOFS_BUTTON(127)) {
                int b = static_cast<int>(ofs - DIJOFS_BUTTON(0));
                // Bit 7 set means a press; releases leave no mark. Button 37 goes to word 1, bit
                // 5.
                if (v & 0x80) out->seen_buttons[b >> 5] |= 1u << (b & 31);
            } else if (ofs >= DIJOFS_POV(0) && ofs <= DIJOFS_POV(3)) {
                int h = static_cast<int>((ofs - DIJOFS_POV(0)) / sizeof(DWORD));
                out->seen_other |= pad_pov_directions(v) << (4 * h);
            } else {
                static const DWORD kAxes[8] = {DIJOFS_X,  DIJOFS_Y,  DIJOFS_Z,         DIJOFS_RX,
                                               DIJOFS_RY, DIJOFS_RZ, DIJOFS_SLIDER(0), DIJOFS_SLIDER(1)};
                for (int a = 0; a < 8; a++) {
                    if (ofs != kAxes[a]) continue;
                    int32_t value = static_cast<LONG>(v);
                    // Trigger events go through the same conversion as the polled axes, so the
                    // half-travel test sees the same scale.
                    if (d->ps_triggers && (a == 3 || a == 4)) value = pad_ps_trigger_axis(value);
                    mark_axis_seen(out, a, value);
                }
            }
        }
        // A batch that is not full means the buffer is empty.
        if (n < kEventsPerCall) break;
    }
    // Set only after the whole drain, so all of the first read's backlog is discarded, not just
    // its first batch.
    d->primed = 1;
    return true;
}

bool dinput_read(PadDevice* d, PadDeviceInput* out) {
    IDirectInputDevice8W* dev = device_of(d);
    // A failed poll usually means the device is not acquired, for instance after it was lost for a
    // while, so it is acquired and polled once more.
    if (FAILED(dev->Poll())) {
        dev->Acquire();
        dev->Poll();
    }
    DIJOYSTATE2 st{};
    HRESULT hr = dev->GetDeviceState(sizeof st, &st);
    // One more attempt after acquiring again; if that fails too, the read reports failure.
    if (hr == DIERR_INPUTLOST || hr == DIERR_NOTACQUIRED) {
        dev->Acquire();
        hr = dev->GetDeviceState(sizeof st, &st);
    }
    if (FAILED(hr)) return false;
    for (int b = 0; b < 128; b++)
        if (st.rgbButtons[b] & 0x80) pad_input_set(out, b);
    for (int h = 0; h < 4; h++)
        out->down[4] |= pad_pov_directions(st.rgdwPOV[h]) << (4 * h);
    int32_t axes[8] = {st.lX, st.lY, st.lZ, st.lRx, st.lRy, st.lRz, st.rglSlider[0], st.rglSlider[1]};
    for (int a = 0; a < 8; a++)
        out->axis[a] = axes[a];
    if (d->ps_triggers) {
        out->axis[3] = pad_ps_trigger_axis(out->axis[3]);
        out->axis[4] = pad_ps_trigger_axis(out->axis[4]);
        out->left_trigger = static_cast<uint8_t>(out->axis[3] * 255 / 32767);
        out->right_trigger = static_cast<uint8_t>(out->axis[4] * 255 / 32767);
    }
    // The state is read first and the events are added to it. A failed drain fails the whole read,
    // although the state has already been written to out.
    if (d->buffered && !drain(d, out)) return false;
    return true;
}

void dinput_close(PadDevice* d) {
    device_of(d)->Unacquire();
    device_of(d)->Release();
}

const PadDeviceOps kDinputOps = {dinput_read, nullptr, dinput_close};

bool held(uint64_t id) {
    // Takes the table lock itself, so it must not be called with that lock held. A lost device
    // does not count as held and can be opened again.
    std::shared_lock lock(pad_devices.lock);
    for (const PadDevice& d : pad_devices.slot)
        if (d.kind == PAD_KIND_DINPUT && !d.lost.load() && d.instance == id) return true;
    return false;
}

void set_property_dword(IDirectInputDevice8W* dev, REFGUID prop, DWORD value) {
    DIPROPDWORD p{};
    p.diph.dwSize = sizeof p;
    p.diph.dwHeaderSize = sizeof p.diph;
    p.diph.dwHow = DIPH_DEVICE;
    p.dwData = value;
    dev->SetProperty(prop, &p.diph);
}

// Sets the range on a single axis, named by its object ID. It continues whatever the result, so an
// axis that refuses does not keep the others from being set.
BOOL CALLBACK range_of_axis(const DIDEVICEOBJECTINSTANCEW* obj, void* ctx) {
    DIPROPRANGE r{};
    r.diph.dwSize = sizeof r;
    r.diph.dwHeaderSize = sizeof r.diph;
    r.diph.dwHow = DIPH_BYID;
    r.diph.dwObj = obj->dwType;
    r.lMin = kAxisMin;
    r.lMax = kAxisMax;
    static_cast<IDirectInputDevice8W*>(ctx)->SetProperty(DIPROP_RANGE, &r.diph);
    return DIENUM_CONTINUE;
}

void open(const DIDEVICEINSTANCEW& inst, int64_t now) {
    uint64_t id = identity(inst.guidInstance);
    if (held(id) || pad_phantom_ignored(id)) return;
    IDirectInputDevice8W* dev = nullptr;
    if (FAILED(g_di->CreateDevice(inst.guidInstance, &dev, nullptr)) || !dev) return;
    char name[PAD_DEVICE_NAME_MAX + 1];
    utf8(inst.tszInstanceName, name, sizeof name);
    // For HID devices the first field of the product GUID packs both IDs: 0x12345678 means VID
    // 0x5678 and PID 0x1234.
    uint16_t vid = LOWORD(inst.guidProduct.Data1), pid = HIWORD(inst.guidProduct.Data1);
    char path[PAD_DEVICE_PATH_MAX + 1] = "";
    DIPROPGUIDANDPATH gp{};
    gp.diph.dwSize = sizeof gp;
    gp.diph.dwHeaderSize = sizeof gp.diph;
    gp.diph.dwHow = DIPH_DEVICE;
    if (SUCCEEDED(dev->GetProperty(DIPROP_GUIDANDPATH, &gp.diph)) &&
        wcslen(gp.wszPath) <= PAD_DEVICE_PATH_MAX)
        utf8(gp.wszPath, path, sizeof path);
    // These tests need the path, which only the created device can tell, so a refused device has
    // to be released here.
    if (pad_phantom_ignored_path(id, path) || pad_joystick_skip(name, vid, pid, path, contains_ig(path))) {
        dev->Release();
        return;
    }
    // The data format, ranges and buffer size all have to be set before Acquire, as DirectInput
    // refuses such changes on an acquired device.
    dev->SetDataFormat(&c_dfDIJoystick2);
    DIPROPRANGE r{};
    r.diph.dwSize = sizeof r;
    r.diph.dwHeaderSize = sizeof r.diph;
    r.diph.dwHow = DIPH_DEVICE;
    r.lMin = kAxisMin;
    r.lMax = kAxisMax;
    // Some devices refuse one range for the whole device; then each axis is set by itself.
    if (FAILED(dev->SetProperty(DIPROP_RANGE, &r.diph))) dev->EnumObjects(range_of_axis, dev, DIDFT_AXIS);
    set_property_dword(dev, DIPROP_DEADZONE, 0);
    bool buffered = false;
    // Events are buffered only while the tap latch is on. If the device refuses the buffer, it is
    // still used, with its polled state alone.
    if (pad_settings.tap_latch.load()) {
        DIPROPDWORD b{};
        b.diph.dwSize = sizeof b;
        b.diph.dwHeaderSize = sizeof b.diph;
        b.diph.dwHow = DIPH_DEVICE;
        b.dwData = kBufferEvents;
        buffered = SUCCEEDED(dev->SetProperty(DIPROP_BUFFERSIZE, &b.diph));
    }
    // A failed acquire does not reject the device: the table is told of it, and dinput_read tries
    // to acquire again.
    bool acquire_failed = FAILED(dev->Acquire());
    std::unique_lock lock(pad_devices.lock);
    // Ownership passes to the table if it accepts the device; otherwise the reference is released
    // here.
    if (!pad_joystick_add(&kDinputOps, dev, id, name, vid, pid, path, now, buffered, acquire_failed))
        dev->Release();
}

} // namespace

bool win_pads_dinput_start() {
    // Switched off counts as success; g_di stays null, which turns enumeration into a no-op.
    if (!pad_settings.dinput) return true;
    HRESULT hr = DirectInput8Create(GetModuleHandleW(nullptr), kVersion, IID_IDirectInput8W,
                                    reinterpret_cast<void**>(&g_di), nullptr);
    if (SUCCEEDED(hr) && g_di) return true;
    std::printf("[pad] DirectInput8Create failed 0x%08lX: HID sticks unavailable\n",
                static_cast<unsigned long>(hr));
    g_di = nullptr;
    return false;
}

void win_pads_enum_dinput() {
    if (!g_di) return;
    // Static because 32 entries of about 1100 bytes each are some 35 KB, a lot for a thread's
    // stack. The count must therefore be reset on each call, and two calls must not overlap.
    static Enumerated e;
    e.count = 0;
    g_di->EnumDevices(DI8DEVCLASS_GAMECTRL, collect, &e, DIEDFL_ATTACHEDONLY);
    int64_t now = pad_now();
    uint64_t ids[kInstances];
    for (int i = 0; i < e.count; i++)
        ids[i] = identity(e.inst[i].guidInstance);
    // Gets the identities of all attached devices before the first one is opened; open then asks
    // for each whether it is ignored, and pad_phantom_end closes the pass with the same time.
    pad_phantom_begin(ids, e.count, now);
    for (int i = 0; i < e.count; i++)
        open(e.inst[i], now);
    pad_phantom_end(now);
    std::fflush(stdout);
}
