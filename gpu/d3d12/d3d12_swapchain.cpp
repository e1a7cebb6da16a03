// The swap chain: back buffers of our own at the renderer's size, copied at each present into the
// window's DXGI flip-model buffers. Those are sized so that DXGI's stretch over the client area
// scales ours by one factor in both directions: a copy with black around it then puts the picture
// where the owner asked, and nothing samples a texture. Off screen our buffers are all there is.
#include "gpu/d3d12/d3d12_internal.h"

namespace {

// Bounds the per-buffer arrays in GpuSwapChain. The renderer may ask for more back buffers than
// this, but the window's side never gets more.
constexpr uint32_t kMaxShown = 4;
constexpr DWORD kCopyWaitMs = 2000;
// Used at creation and again at each resize. It has to stay copy-compatible with the RGBA8
// textures in `buffers`, because CopyTextureRegion converts nothing.
constexpr DXGI_FORMAT kFormat = DXGI_FORMAT_R8G8B8A8_UNORM;

} // namespace

// Owns everything it points to except `device`. It is value-initialised, so every pointer and
// handle starts null and gpu_swapchain_destroy can take down a chain that was only partly built.
struct GpuSwapChain {
    GpuDevice* device;
    IDXGISwapChain3* chain; // null off screen
    std::vector<GpuTexture*> buffers;
    // Which of our buffers is presented next. It advances on its own and is unrelated to DXGI's
    // current back buffer index, since the two sets can differ in count.
    uint32_t index;
    uint32_t width, height; // of our buffers
    // The window's side.
    ID3D12Resource* shown[kMaxShown];
    // Starts equal to our size and changes only when ResizeBuffers succeeds, so it describes the
    // buffers DXGI really holds.
    uint32_t shown_count, shown_w, shown_h;
    int32_t at_x, at_y;        // where ours goes in theirs
    ID3D12DescriptorHeap* rtv; // one view a shown buffer, to clear the bands
    ID3D12CommandAllocator* allocators[kMaxShown];
    // One list serves all window buffers, since a submitted list may be reset at once. Its
    // allocator may not, hence one allocator for each buffer.
    ID3D12GraphicsCommandList* list;
    ID3D12Fence* fence;
    HANDLE event;
    uint64_t copied[kMaxShown]; // fence value of each buffer's last copy
    // Highest value signalled on `fence`. Waiting for it waits for every copy submitted so far.
    uint64_t last;
    UINT flags;          // the chain's creation flags, which every resize repeats
    HANDLE latency_wait; // the chain's frame-latency object, or null
};

namespace {

// Asks the device as well as the result, because a removed device can surface as some other error,
// or behind a call that succeeded.
bool lost(GpuDevice* d, HRESULT hr) {
    return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET ||
           d->device->GetDeviceRemovedReason() != S_OK;
}

// Value 0, held by a buffer never copied into, returns at once because the fence starts at 0. A
// removed device's fence reads as the highest value, so that case does not block either. Otherwise
// the wait ends after kCopyWaitMs at the latest, and the caller is not told which it was.
void wait_value(GpuSwapChain* s, uint64_t value) {
    if (s->fence->GetCompletedValue() >= value) return;
    if (SUCCEEDED(s->fence->SetEventOnCompletion(value, s->event)))
        WaitForSingleObject(s->event, kCopyWaitMs);
}

void release_shown(GpuSwapChain* s) {
    for (uint32_t i = 0; i < s->shown_count; i++)
        d3d_release(s->shown[i]);
}

// The window's buffers again (after creation or a resize), with their views.
HRESULT take_shown(GpuSwapChain* s) {
    D3D12_CPU_DESCRIPTOR_HANDLE at = s->rtv->GetCPUDescriptorHandleForHeapStart();
    for (uint32_t i = 0; i < s->shown_count; i++) {
        HRESULT hr = s->chain->GetBuffer(i, IID_PPV_ARGS(&s->shown[i]));
        if (FAILED(hr)) return hr;
        s->device->device->CreateRenderTargetView(s->shown[i], nullptr, at);
        at.ptr += s->device->rtv_step;
    }
    return S_OK;
}

// Objects of the copy into the window; false when one cannot be made.
bool make_copier(GpuSwapChain* s) {
    ID3D12Device* dev = s->device->device;
    D3D12_DESCRIPTOR_HEAP_DESC heap{};
    heap.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    heap.NumDescriptors = s->shown_count;
    if (FAILED(dev->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&s->rtv)))) return false;
    for (uint32_t i = 0; i < s->shown_count; i++)
        if (FAILED(
                dev->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&s->allocators[i]))))
            return false;
    // A new list is open for recording, and Reset is valid only on a closed one. Closing it here
    // lets the first present reset it like any later one.
    if (FAILED(dev->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, s->allocators[0], nullptr,
                                      IID_PPV_ARGS(&s->list))) ||
        FAILED(s->list->Close()) ||
        FAILED(dev->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&s->fence))))
        return false;
    // Auto-reset: each wait that is satisfied clears the event for the next one.
    s->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return s->event != nullptr;
}

D3D12_RESOURCE_BARRIER barrier(ID3D12Resource* r, D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = r;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = from;
    b.Transition.StateAfter = to;
    return b;
}

// Records our current buffer into window buffer `i`: black bands first when the picture leaves any.
void record_copy(GpuSwapChain* s, uint32_t i) {
    ID3D12GraphicsCommandList* l = s->list;
    ID3D12Resource* ours = s->buffers[s->index]->resource;
    ID3D12Resource* theirs = s->shown[i];
    // The offsets are never negative (see scaled_offset), so mixing them with unsigned sizes is
    // sound. With ours 640 wide at 107 in a buffer 853 wide, 747 < 853 leaves a band on the right
    // as well.
    bool bands =
        s->at_x > 0 || s->at_y > 0 || s->at_x + s->width < s->shown_w || s->at_y + s->height < s->shown_h;
    D3D12_RESOURCE_BARRIER in[2] = {
        barrier(ours, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_SOURCE),
        barrier(theirs, D3D12_RESOURCE_STATE_PRESENT,
                bands ? D3D12_RESOURCE_STATE_RENDER_TARGET : D3D12_RESOURCE_STATE_COPY_DEST)};
    l->ResourceBarrier(2, in);
    // The flip-discard model keeps no contents after a present, so the bands are cleared for every
    // frame and not just after a resize. The clear covers the whole buffer and the copy then
    // overwrites the picture's part.
    if (bands) {
        D3D12_CPU_DESCRIPTOR_HANDLE view = s->rtv->GetCPUDescriptorHandleForHeapStart();
        view.ptr += uint64_t{i} * s->device->rtv_step;
        const float black[4] = {0, 0, 0, 1};
        l->ClearRenderTargetView(view, black, 0, nullptr);
        D3D12_RESOURCE_BARRIER cleared =
            barrier(theirs, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_DEST);
        l->ResourceBarrier(1, &cleared);
    }
    D3D12_TEXTURE_COPY_LOCATION dst{}, src{};
    dst.pResource = theirs;
    dst.Type = src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    src.pResource = ours;
    D3D12_BOX box{0, 0, 0, s->width, s->height, 1};
    // shown_side makes room for offset plus picture, so the box is cut only where the device's
    // texture limit held the window's buffer smaller. A box reaching past the destination would be
    // an invalid copy.
    if (s->at_x + box.right > s->shown_w) box.right = s->shown_w - s->at_x;
    if (s->at_y + box.bottom > s->shown_h) box.bottom = s->shown_h - s->at_y;
    l->CopyTextureRegion(&dst, static_cast<UINT>(s->at_x), static_cast<UINT>(s->at_y), 0, &src, &box);
    D3D12_RESOURCE_BARRIER out[2] = {
        barrier(ours, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT),
        barrier(theirs, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PRESENT)};
    l->ResourceBarrier(2, out);
}

// One side of the window's buffers: the client side seen at the picture's scale, at least ours
// beyond the offset, and no larger than the device takes.
uint32_t shown_side(uint32_t client, uint32_t ours, uint32_t picture, int32_t offset) {
    uint64_t side = picture ? (uint64_t{client} * ours + picture / 2) / picture : ours;
    uint64_t least = uint64_t{ours} + static_cast<uint32_t>(offset);
    if (side < least) side = least;
    return side < D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION ? static_cast<uint32_t>(side)
                                                       : D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION;
}

// Converts an offset in client pixels to one in window-buffer pixels, at the same scale as
// shown_side: 240 with 640 shown as 1440 gives (240 * 640 + 720) / 1440 = 107. Negative offsets
// become 0, so a picture starting left of or above the client is placed at its edge.
int32_t scaled_offset(int32_t at, uint32_t ours, uint32_t picture) {
    if (at <= 0 || !picture) return 0;
    return static_cast<int32_t>((uint64_t{static_cast<uint32_t>(at)} * ours + picture / 2) / picture);
}

} // namespace

GpuSwapChain* gpu_swapchain_create(GpuDevice* d, uintptr_t window, uint32_t width, uint32_t height,
                                   uint32_t buffers, uint32_t* code) {
    return gpu_swapchain_create_paced(d, window, width, height, buffers, GpuSwapChainPacing{}, code);
}

namespace {

// IDXGIFactory5 is missing on older Windows versions; the failed query then simply means no
// tearing.
bool tearing_supported(GpuDevice* d) {
    IDXGIFactory5* f5 = nullptr;
    BOOL allowed = FALSE;
    if (SUCCEEDED(d->factory->factory->QueryInterface(IID_PPV_ARGS(&f5)))) {
        if (FAILED(f5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allowed, sizeof allowed)))
            allowed = FALSE;
        f5->Release();
    }
    return allowed == TRUE;
}

} // namespace

GpuSwapChain* gpu_swapchain_create_paced(GpuDevice* d, uintptr_t window, uint32_t width, uint32_t height,
                                         uint32_t buffers, const GpuSwapChainPacing& pacing, uint32_t* code) {
    auto* s = new GpuSwapChain{};
    s->device = d;
    // The window's buffers start at our size with offset 0, so until the first resize the copy
    // fills them and no bands are cleared.
    s->width = s->shown_w = width;
    s->height = s->shown_h = height;
    for (uint32_t i = 0; i < buffers; i++) {
        GpuTexture* t = gpu_texture_create(d, GPU_FORMAT_RGBA8, width, height, GPU_USAGE_RENDER_TARGET,
                                           GPU_STATE_PRESENT);
        if (!t) {
            *code = d3d12_code(E_OUTOFMEMORY);
            gpu_swapchain_destroy(s);
            return nullptr;
        }
        s->buffers.push_back(t);
    }
    // Off screen ends here with `chain` and `fence` null, which is what the other functions test
    // for.
    if (!window) return s;
    HWND hwnd = reinterpret_cast<HWND>(window);
    // Asking for 6 gives 6 buffers of ours and 4 of the window's. The flip model itself needs at
    // least two.
    s->shown_count = buffers < kMaxShown ? buffers : kMaxShown;
    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Width = width;
    desc.Height = height;
    desc.Format = kFormat;
    desc.SampleDesc.Count = 1;
    // The copy alone would not need render-target usage; the views that clear the bands do.
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = s->shown_count;
    desc.Scaling = DXGI_SCALING_STRETCH;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
    if (pacing.allow_tearing && tearing_supported(d)) s->flags |= DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
    if (pacing.max_latency) s->flags |= DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;
    desc.Flags = s->flags;
    IDXGISwapChain1* one = nullptr;
    HRESULT hr = d->factory->factory->CreateSwapChainForHwnd(d->queue, hwnd, &desc, nullptr, nullptr, &one);
    if (SUCCEEDED(hr)) {
        // Stops DXGI from switching to fullscreen by itself on Alt+Enter, which leaves that to
        // gpu_swapchain_set_exclusive.
        d->factory->factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_ALT_ENTER);
        hr = one->QueryInterface(IID_PPV_ARGS(&s->chain));
        one->Release();
    }
    // The copier comes first because take_shown writes its views into the copier's heap.
    if (SUCCEEDED(hr)) hr = make_copier(s) ? take_shown(s) : E_FAIL;
    if (SUCCEEDED(hr) && pacing.max_latency) {
        // Valid only on a chain created with the waitable-object flag, which the same
        // `max_latency` test set above.
        hr = s->chain->SetMaximumFrameLatency(pacing.max_latency);
        s->latency_wait = s->chain->GetFrameLatencyWaitableObject();
    }
    if (FAILED(hr)) {
        *code = d3d12_code(hr);
        gpu_swapchain_destroy(s);
        return nullptr;
    }
    return s;
}

void gpu_swapchain_destroy(GpuSwapChain* s) {
    if (!s) return;
    // The GPU may still be reading our buffers or using the allocators, so the last copy is waited
    // for before anything is released. Without a fence no copy was ever submitted.
    if (s->fence) wait_value(s, s->last);
    for (GpuTexture* t : s->buffers)
        gpu_texture_destroy(t);
    release_shown(s);
    for (ID3D12CommandAllocator*& a : s->allocators)
        d3d_release(a);
    d3d_release(s->list);
    d3d_release(s->rtv);
    d3d_release(s->fence);
    if (s->event) CloseHandle(s->event);
    // DXGI hands this handle to the caller, who has to close it; releasing the chain does not.
    if (s->latency_wait) CloseHandle(s->latency_wait);
    d3d_release(s->chain);
    delete s;
}

// The texture stays the chain's own. It remains valid across gpu_swapchain_resize, which replaces
// only the window's buffers.
GpuTexture* gpu_swapchain_buffer(GpuSwapChain* s, uint32_t index) {
    return index < s->buffers.size() ? s->buffers[index] : nullptr;
}

uint32_t gpu_swapchain_index(GpuSwapChain* s) {
    return s->index;
}

// Frames are shown on the presenting thread itself: once it stops presenting, nothing is shown.
void gpu_swapchain_stop(GpuSwapChain*) {}

bool gpu_swapchain_present(GpuDevice* d, GpuSwapChain* s, uint32_t interval) {
    return gpu_swapchain_present_flags(d, s, interval, 0);
}

// Returns whether the device is still there, not whether the frame was shown. If recording fails
// without a loss, the frame is dropped, the result is true and `index` stays where it was.
bool gpu_swapchain_present_flags(GpuDevice* d, GpuSwapChain* s, uint32_t interval, uint32_t flags) {
    if (!s->chain) {
        s->index = (s->index + 1) % s->buffers.size();
        return gpu_device_removed_reason(d) == 0;
    }
    uint32_t i = s->chain->GetCurrentBackBufferIndex() % s->shown_count;
    // An allocator must not be reset while the GPU still runs commands from it, so this waits for
    // the last copy into the same window buffer.
    wait_value(s, s->copied[i]);
    HRESULT hr = s->allocators[i]->Reset();
    if (SUCCEEDED(hr)) hr = s->list->Reset(s->allocators[i], nullptr);
    if (FAILED(hr)) return !lost(d, hr);
    record_copy(s, i);
    if (FAILED(hr = s->list->Close())) return !lost(d, hr);
    ID3D12CommandList* lists[] = {s->list};
    d->queue->ExecuteCommandLists(1, lists);
    // DXGI refuses the tearing flag unless the interval is 0 and the chain was created with
    // tearing allowed, so all three conditions are checked.
    bool tear =
        interval == 0 && (flags & GPU_PRESENT_TEARING) && (s->flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING);
    hr = s->chain->Present(interval, tear ? DXGI_PRESENT_ALLOW_TEARING : 0);
    // The signal is queued behind the copy, so reaching this value proves that allocator `i` and
    // window buffer `i` are free again.
    s->copied[i] = ++s->last;
    d->queue->Signal(s->fence, s->last);
    s->index = (s->index + 1) % s->buffers.size();
    return !lost(d, hr);
}

bool gpu_swapchain_resize(GpuDevice* d, GpuSwapChain* s, uint32_t width, uint32_t height,
                          const GpuRect& picture) {
    if (!s->chain) return gpu_device_removed_reason(d) == 0;
    int32_t at_x = scaled_offset(picture.x, s->width, picture.w),
            at_y = scaled_offset(picture.y, s->height, picture.h);
    uint32_t w = shown_side(width, s->width, picture.w, at_x),
             h = shown_side(height, s->height, picture.h, at_y);
    // Only the picture's place may have changed, so the buffers stay and the next present copies
    // to the new offset.
    if (w == s->shown_w && h == s->shown_h) {
        s->at_x = at_x, s->at_y = at_y;
        return true;
    }
    // The buffers go back to DXGI only once no copy into them is in flight.
    wait_value(s, s->last);
    // ResizeBuffers fails while any reference to a back buffer is held.
    release_shown(s);
    HRESULT hr = s->chain->ResizeBuffers(s->shown_count, w, h, kFormat, s->flags);
    // Size and offset change together and only on success. After a refusal they still match the
    // old buffers, and the next call with the same size tries again.
    if (SUCCEEDED(hr)) s->shown_w = w, s->shown_h = h, s->at_x = at_x, s->at_y = at_y;
    // The old buffers, when the resize was refused.
    HRESULT taken = take_shown(s);
    return !lost(d, FAILED(hr) ? hr : taken);
}

bool gpu_swapchain_latency_wait(GpuSwapChain* s, uint32_t timeout_ms) {
    // Each successful wait takes one count from the latency object, so it is meant to be called
    // once for each frame presented.
    return !s->latency_wait || WaitForSingleObjectEx(s->latency_wait, timeout_ms, FALSE) == WAIT_OBJECT_0;
}

bool gpu_swapchain_exclusive_available(GpuSwapChain* s) {
    return s && s->chain;
}

// Without a chain this reports E_FAIL, so a null or off-screen chain gets a code like any other
// failure.
bool gpu_swapchain_set_exclusive(GpuSwapChain* s, bool on, uint32_t* code) {
    HRESULT hr = s && s->chain ? s->chain->SetFullscreenState(on ? TRUE : FALSE, nullptr) : E_FAIL;
    *code = static_cast<uint32_t>(hr);
    return SUCCEEDED(hr);
}

int32_t gpu_swapchain_exclusive_state(GpuSwapChain* s) {
    BOOL on = FALSE;
    if (!s || !s->chain || FAILED(s->chain->GetFullscreenState(&on, nullptr))) return -1;
    return on ? 1 : 0;
}

bool gpu_swapchain_statistics(GpuSwapChain* s, GpuPresentStatistics* out) {
    DXGI_FRAME_STATISTICS st{};
    if (!s->chain || FAILED(s->chain->GetFrameStatistics(&st))) return false;
    *out = {st.PresentCount, st.PresentRefreshCount, st.SyncRefreshCount, st.SyncQPCTime.QuadPart};
    return true;
}
