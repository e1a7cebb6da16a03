/*
 * Plays interleaved float samples through a shared-mode client and reports changes of the output
 * devices, all reached through the function table at the end. COM has to be set up by
 * `thread_start` first, because opening, asking for the default endpoint and watching share one
 * enumerator that is made on demand. `open` turns an endpoint into a device, then activates,
 * initialises and starts a client on it; from then on `padding` tells how much is queued, `write`
 * adds more and `close` ends it. Errors travel back as the bits of the HRESULT.
 */
#include "host/audio.h"

#include <windows.h>
// clang-format off
#include <mmdeviceapi.h>
#include <audioclient.h>
// clang-format on

#include <cstring>

#include "host/win32/host_event.h"

// WASAPI in shared mode over the MMDevice enumerator. The enumerator belongs to the device
// thread, which makes it on first use and ends it with `unwatch`.
struct HostAudioClient {
    IAudioClient* audio;
    IAudioRenderClient* render;
};

namespace {

// With conversion on, Initialize accepts our fixed float format even where the device mixes at
// another rate or channel count.
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
// REFERENCE_TIME counts units of 100 ns, so a buffer of 20 ms would be 20 * 10000 = 200000.
constexpr REFERENCE_TIME kHundredNsPerMs = 10000;
const PROPERTYKEY kFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

IMMDeviceEnumerator* g_enumerator;
void (*g_changed)();

uint32_t hr_of(HRESULT hr) {
    return static_cast<uint32_t>(hr);
}

// Clears the pointer as well, so a null or already released interface may be passed again.
template <typename T> void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// Slots 3 to 6 ask for a new look at the default; nothing is counted, the object is never freed.
class NotificationClient final : public IMMNotificationClient {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts that never reach zero: the object is static, so no caller's Release may end it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return notify(); }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return notify(); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return notify(); }
    // The system reports a new default once per flow and role. Only the pair that
    // `default_endpoint` asks for passes, so one switch of device does not call back for each
    // role.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        return flow == eRender && role == eConsole ? notify() : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  private:
    static HRESULT notify() {
        // Reads the pointer once, so the test and the call see the same value.
        if (void (*changed)() = g_changed) changed();
        return S_OK;
    }
};
NotificationClient g_notifications;

uint32_t thread_start() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, meaning COM was already set up on this thread, becomes S_OK, so a caller can
    // compare with a single success value.
    return hr == RPC_E_CHANGED_MODE ? HOST_AUDIO_E_CHANGED_MODE : hr_of(hr < 0 ? hr : S_OK);
}

void thread_end() {
    CoUninitialize();
}

HRESULT enumerator() {
    if (g_enumerator) return S_OK;
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                            reinterpret_cast<void**>(&g_enumerator));
}

void to_utf8(const wchar_t* text, char* out, int size) {
    out[0] = 0;
    // The length of -1 converts the terminator too. When `out` is too small the call fails, and
    // the text is emptied rather than left cut short.
    if (text && WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr) <= 0) out[0] = 0;
}

void friendly_name(IMMDevice* device, char* out, int size) {
    out[0] = 0;
    IPropertyStore* store = nullptr;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store))) {
        PROPVARIANT value;
        PropVariantInit(&value);
        // The type is checked because a missing property can succeed with an empty value, whose
        // string pointer means nothing.
        if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR)
            to_utf8(value.pwszVal, out, size);
        PropVariantClear(&value);
        store->Release();
    }
    if (!out[0]) std::strcpy(out, "?");
}

uint32_t default_endpoint(HostAudioEndpoint* out) {
    if (HRESULT hr = enumerator(); FAILED(hr)) return hr_of(hr);
    IMMDevice* device = nullptr;
    if (HRESULT hr = g_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device); FAILED(hr))
        return hr_of(hr);
    wchar_t* id = nullptr;
    out->id[0] = 0;
    // A failed GetId is not an error here: the id stays empty, which `device_of` reads as the
    // default device.
    if (SUCCEEDED(device->GetId(&id))) {
        to_utf8(id, out->id, sizeof out->id);
        CoTaskMemFree(id);
    }
    friendly_name(device, out->name, sizeof out->name);
    device->Release();
    return HOST_AUDIO_OK;
}

HRESULT device_of(const HostAudioEndpoint* endpoint, IMMDevice** device) {
    if (HRESULT hr = enumerator(); FAILED(hr)) return hr;
    wchar_t id[HOST_AUDIO_ID_CHARS];
    // An id that does not convert, for instance one too long for the array, also falls through to
    // the default device.
    if (endpoint->id[0] && MultiByteToWideChar(CP_UTF8, 0, endpoint->id, -1, id, HOST_AUDIO_ID_CHARS) > 0)
        return g_enumerator->GetDevice(id, device);
    return g_enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device);
}

HRESULT initialise(IAudioClient* audio, bool event_driven, HostEvent* event, uint32_t* device_rate) {
    WAVEFORMATEX* mix = nullptr;
    // The mix format is wanted for its rate alone. If it cannot be had, the caller's 0 stays in
    // place and opening goes on.
    if (SUCCEEDED(audio->GetMixFormat(&mix)) && mix) {
        *device_rate = mix->nSamplesPerSec;
        CoTaskMemFree(mix);
    }
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = HOST_AUDIO_CHANNELS;
    format.nSamplesPerSec = HOST_AUDIO_RATE;
    // One frame holds a sample per channel: with 2 channels that would be 2 * 4 = 8 bytes.
    format.nBlockAlign = HOST_AUDIO_CHANNELS * sizeof(float);
    format.nAvgBytesPerSec = HOST_AUDIO_RATE * format.nBlockAlign;
    format.wBitsPerSample = 32;
    DWORD flags = kStreamFlags | (event_driven ? AUDCLNT_STREAMFLAGS_EVENTCALLBACK : 0);
    HRESULT hr = audio->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, HOST_AUDIO_BUFFER_MS * kHundredNsPerMs, 0,
                                   &format, nullptr);
    // An event-driven client needs its handle between Initialize and Start; Start fails without
    // it.
    if (SUCCEEDED(hr) && event_driven) hr = audio->SetEventHandle(event ? event->handle : nullptr);
    return hr;
}

uint32_t open(const HostAudioEndpoint* endpoint, bool event_driven, HostEvent* event, HostAudioStream* out) {
    IMMDevice* device = nullptr;
    if (HRESULT hr = device_of(endpoint, &device); FAILED(hr)) return hr_of(hr);
    IAudioClient* audio = nullptr;
    HRESULT hr =
        device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&audio));
    // The client keeps what it needs alive itself, so the device can go whether or not activation
    // worked.
    device->Release();
    if (FAILED(hr)) return hr_of(hr);
    uint32_t device_rate = 0;
    IAudioRenderClient* render = nullptr;
    UINT32 frames = 0;
    hr = initialise(audio, event_driven, event, &device_rate);
    if (SUCCEEDED(hr)) hr = audio->GetBufferSize(&frames);
    if (SUCCEEDED(hr))
        hr = audio->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render));
    if (SUCCEEDED(hr)) hr = audio->Start();
    // One way out for each step after activation. `render` may still be null here, which `release`
    // accepts.
    if (FAILED(hr)) {
        audio->Stop();
        release(render);
        release(audio);
        return hr_of(hr);
    }
    out->client = new HostAudioClient{audio, render};
    out->buffer_frames = frames;
    out->device_rate = device_rate;
    out->event_driven = event_driven;
    return HOST_AUDIO_OK;
}

// Gives the frames queued but not yet played; `buffer_frames` less this number is the room `write`
// has.
uint32_t padding(HostAudioClient* client, uint32_t* frames) {
    UINT32 queued = 0;
    HRESULT hr = client->audio->GetCurrentPadding(&queued);
    *frames = queued;
    return hr_of(hr < 0 ? hr : S_OK);
}

// `frames` must fit in the free part of the buffer, otherwise GetBuffer fails and nothing is
// queued. `call` is set only on failure, to name the step that failed.
uint32_t write(HostAudioClient* client, const float* samples, uint32_t frames, const char** call) {
    BYTE* buffer = nullptr;
    HRESULT hr = client->render->GetBuffer(frames, &buffer);
    if (FAILED(hr) || !buffer) {
        *call = "GetBuffer";
        return hr_of(FAILED(hr) ? hr : E_FAIL);
    }
    std::memcpy(buffer, samples, size_t{frames} * HOST_AUDIO_CHANNELS * sizeof(float));
    // Hands the frames to the device. Each successful GetBuffer needs this call before the next
    // one.
    hr = client->render->ReleaseBuffer(frames, 0);
    if (FAILED(hr)) {
        *call = "ReleaseBuffer";
        return hr_of(hr);
    }
    return HOST_AUDIO_OK;
}

void close(HostAudioClient* client) {
    if (!client) return;
    client->audio->Stop();
    release(client->render);
    release(client->audio);
    delete client;
}

uint32_t watch(void (*changed)()) {
    // Stored before registering, so the first notification already finds it.
    g_changed = changed;
    if (HRESULT hr = enumerator(); FAILED(hr)) return hr_of(hr);
    HRESULT hr = g_enumerator->RegisterEndpointNotificationCallback(&g_notifications);
    return hr_of(hr < 0 ? hr : S_OK);
}

void unwatch() {
    if (!g_enumerator) return;
    // Unregistered while the enumerator still exists. The release then nulls the pointer, so a
    // later call to `enumerator` makes a new one.
    g_enumerator->UnregisterEndpointNotificationCallback(&g_notifications);
    release(g_enumerator);
}

} // namespace

// Filled by position: the order must match the fields of HostAudioOps.
HostAudioOps host_audio_ops = {thread_start, thread_end, default_endpoint, open, padding, write,
                               close,        watch,      unwatch};
