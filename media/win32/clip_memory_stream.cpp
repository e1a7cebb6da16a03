/*
 * Wraps the clip byte stream in a COM IStream, so that code writing to an IStream fills a plain
 * byte vector. Read, Write, Seek and SetSize pass straight to the shared core and return its
 * status codes as HRESULTs. The object is reference counted: creation hands out the first
 * reference, and the last Release deletes it together with its bytes.
 */
#include "media/win32/clip_memory_stream.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

class MemoryStream final : public IStream {
  public:
    ClipBytes core;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            AddRef();
            *out = static_cast<IStream*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local because the member is gone after the delete.
        long n = --refs_;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
        // A local count lets the caller pass null for `read`.
        uint32_t n = 0;
        HRESULT r = static_cast<HRESULT>(clip_bytes_read(&core, buffer, count, &n));
        if (read) *read = n;
        return r;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* written) override {
        uint32_t n = 0;
        HRESULT r = static_cast<HRESULT>(clip_bytes_write(&core, buffer, count, &n));
        if (written) *written = n;
        return r;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER offset, DWORD origin, ULARGE_INTEGER* position) override {
        uint64_t at = 0;
        HRESULT r = static_cast<HRESULT>(clip_bytes_seek(&core, offset.QuadPart, origin, &at));
        if (r == S_OK && position) position->QuadPart = at;
        return r;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        return static_cast<HRESULT>(clip_bytes_set_size(&core, size.QuadPart));
    }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override {
        uint64_t size = core.bytes.size();
        // With 100 bytes and the position at 90, a count of 50 is cut to 10; a position past the
        // end gives 0, and the pointer below then stays at the buffer's start.
        uint64_t n = core.position < size ? size - core.position : 0;
        if (n > count.QuadPart) n = count.QuadPart;
        ULONG done = 0;
        HRESULT r = to->Write(core.bytes.data() + (n ? core.position : 0), static_cast<ULONG>(n), &done);
        // Moves by what the target took, even when its write reports a failure.
        core.position += done;
        if (read) read->QuadPart = done;
        if (written) written->QuadPart = done;
        return r;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return static_cast<HRESULT>(CLIP_STG_E_INVALIDFUNCTION);
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return static_cast<HRESULT>(CLIP_STG_E_INVALIDFUNCTION);
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (!stat) return E_POINTER;
        // Leaves the name pointer null, so the caller has no string to free whatever flag it
        // passed.
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = core.bytes.size();
        stat->grfMode = STGM_READWRITE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

  private:
    std::atomic<long> refs_{1};
};

} // namespace

IStream* clip_memory_stream_create() {
    MemoryStream* s = new (std::nothrow) MemoryStream;
    if (!s) return nullptr;
    if (!clip_bytes_reserve(&s->core)) {
        // Drops the only reference, which deletes the stream.
        s->Release();
        return nullptr;
    }
    return s;
}

// `stream` must come from clip_memory_stream_create, since the cast is unchecked. The result
// points into the stream object and is valid only while a reference is held.
ClipBytes* clip_memory_stream_bytes(IStream* stream) {
    return &static_cast<MemoryStream*>(stream)->core;
}
