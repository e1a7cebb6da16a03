// cellHttpUtil's handlers: guest strings and records in, the host functions of http_util over
// them, the results written back only into whole guest buffers.
#include <cstring>

#include "host/vm.h"
#include "libs/cellHttp.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/http_util.h"
#include "src/core/memory/hle_store.h"

namespace {

// Room to the top of the guest space, so a string the game left unterminated is never read past it.
size_t guest_room(uint32_t at) {
    // At address 0 the room is the whole guest space, so the null checks must come from the
    // callers.
    return static_cast<size_t>(VM_GUEST_SPACE - at);
}

// Plain base plus address with no check of its own. Callers pass guest_room of the same address
// next to it, or a length cut to that room, as the bound for the read.
const char* guest_chars(uint32_t at) {
    return reinterpret_cast<const char*>(vm_base + at);
}

// The guest output buffer, cut to the guest space and backed by memory.
char* guest_out(uint32_t at, uint32_t* size) {
    // A null buffer leaves the size as it was; callers that need a buffer refuse null before
    // coming here.
    if (!at) return nullptr;
    // The size is cut in the caller's variable, so the host function sees the reduced limit. With
    // 0x10 bytes left below the top, a size of 0x100 becomes 0x10.
    if (*size > guest_room(at)) *size = static_cast<uint32_t>(guest_room(at));
    if (*size) host_vm_commit(vm_base + at, *size);
    return reinterpret_cast<char*>(vm_base + at);
}

// The length output is optional: a null address, or one whose four bytes do not fit in guest
// space, is skipped and the handler's result code stays the same.
void store_length(uint32_t at, uint32_t value) {
    if (at && vm_in_guest_space(at, 4)) hle_store_be32(at, value);
}

// Copies the whole fixed-width field and then forces a terminator into its last byte, so a field
// the guest filled completely loses its final character. The caller has checked the record, and
// bytes must be at least 1 or the index wraps.
void read_field(uint32_t record, uint32_t offset, char* out, uint32_t bytes) {
    std::memcpy(out, vm_base + record + offset, bytes);
    out[bytes - 1] = 0;
}

} // namespace

uint64_t cellHttpUtilParseUri(HLE_ARGS) {
    uint32_t record = hle_u32(r3), text = hle_u32(r4);
    if (!hle_record_ok(record, HTTP_URI_BYTES) || !text) return HTTP_UTIL_E_NULL;
    // Parsing goes into a host copy first, so a failed parse returns its code with the guest
    // record untouched.
    HttpUri uri;
    uint32_t r = http_uri_parse(guest_chars(text), guest_room(text), &uri);
    if (r) return r;
    // The record's memory has to be committed before the raw copies below write to it.
    host_vm_commit(vm_base + record, HTTP_URI_BYTES);
    uint8_t* p = vm_base + record;
    // Each copy moves the full field width, not just the text up to its terminator.
    std::memcpy(p + HTTP_URI_SCHEME, uri.scheme, HTTP_URI_SCHEME_BYTES);
    std::memcpy(p + HTTP_URI_HOST, uri.host, HTTP_URI_HOST_BYTES);
    std::memcpy(p + HTTP_URI_PATH, uri.path, HTTP_URI_PATH_BYTES);
    std::memcpy(p + HTTP_URI_QUERY, uri.query, HTTP_URI_QUERY_BYTES);
    std::memcpy(p + HTTP_URI_FRAGMENT, uri.fragment, HTTP_URI_FRAGMENT_BYTES);
    std::memcpy(p + HTTP_URI_USER, uri.user, HTTP_URI_USER_BYTES);
    std::memcpy(p + HTTP_URI_PASSWORD, uri.password, HTTP_URI_PASSWORD_BYTES);
    // The store takes a guest address and writes big-endian, unlike the byte copies above, which
    // go through the host pointer.
    hle_store_be32(record + HTTP_URI_PORT, uri.port);
    return 0;
}

uint64_t cellHttpUtilBuildUri(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3), size = hle_u32(r4), record = hle_u32(r5), length_at = hle_u32(r6);
    if (!buffer || !hle_record_ok(record, HTTP_URI_BYTES)) return HTTP_UTIL_E_NULL;
    HttpUri uri;
    // The fields are copied out and terminated one by one, so the builder works on bounded strings
    // even if the guest left a field without a terminator.
    read_field(record, HTTP_URI_SCHEME, uri.scheme, HTTP_URI_SCHEME_BYTES);
    read_field(record, HTTP_URI_HOST, uri.host, HTTP_URI_HOST_BYTES);
    read_field(record, HTTP_URI_PATH, uri.path, HTTP_URI_PATH_BYTES);
    read_field(record, HTTP_URI_QUERY, uri.query, HTTP_URI_QUERY_BYTES);
    read_field(record, HTTP_URI_FRAGMENT, uri.fragment, HTTP_URI_FRAGMENT_BYTES);
    uri.port = vm_read32(record + HTTP_URI_PORT);
    char* out = guest_out(buffer, &size);
    uint32_t written = 0;
    uint32_t r = http_uri_build(uri, out, size, &written);
    // Stored whatever the result code, so a failed build still reports the count that
    // http_uri_build left in written, or 0 if it set none.
    store_length(length_at, written);
    return r;
}

uint64_t cellHttpUtilEscapeUri(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3), size = hle_u32(r4), in = hle_u32(r5), length = hle_u32(r6);
    if (!buffer || !in) return HTTP_UTIL_E_NULL;
    // The guest gives the input length here, so it is cut to the room above the input address
    // before any byte is read.
    if (length > guest_room(in)) length = static_cast<uint32_t>(guest_room(in));
    char* out = guest_out(buffer, &size);
    uint32_t written = 0;
    uint32_t r = http_escape(vm_base + in, length, out, size, &written);
    // On failure the guest's length word keeps its old value.
    if (!r) store_length(hle_u32(r7), written);
    return r;
}

uint64_t cellHttpUtilUnescapeUri(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3), size = hle_u32(r4), in = hle_u32(r5), length_at = hle_u32(r6);
    // The buffer may be null as long as there is somewhere to put the length, which lets a game
    // ask for the length alone.
    if (!in || (!buffer && !length_at)) return HTTP_UTIL_E_NULL;
    // Without a buffer the size goes on exactly as the guest gave it, beside a null output
    // pointer.
    char* out = buffer ? guest_out(buffer, &size) : nullptr;
    uint32_t written = 0;
    uint32_t r =
        http_unescape(guest_chars(in), guest_room(in), reinterpret_cast<uint8_t*>(out), size, &written);
    if (!r) store_length(length_at, written);
    return r;
}

uint64_t cellHttpUtilFormUrlEncode(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3), size = hle_u32(r4), name = hle_u32(r5), value = hle_u32(r6);
    if (!buffer || !name || !value) return HTTP_UTIL_E_NULL;
    char* out = guest_out(buffer, &size);
    uint32_t written = 0;
    // Name and value are bounded separately, each by the room above its own address.
    uint32_t r = http_form_encode(guest_chars(name), guest_room(name), guest_chars(value), guest_room(value),
                                  out, size, &written);
    if (!r) store_length(hle_u32(r7), written);
    return r;
}

uint64_t cellHttpUtilBase64Encode(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3), size = hle_u32(r4), in = hle_u32(r5), length = hle_u32(r6);
    if (!buffer || !in) return HTTP_UTIL_E_NULL;
    // As in the escape handler, an input running past the top of guest space is shortened rather
    // than refused.
    if (length > guest_room(in)) length = static_cast<uint32_t>(guest_room(in));
    char* out = guest_out(buffer, &size);
    uint32_t written = 0;
    uint32_t r = http_base64_encode(vm_base + in, length, out, size, &written);
    if (!r) store_length(hle_u32(r7), written);
    return r;
}

uint64_t cellHttpUtilBase64Decode(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3), size = hle_u32(r4), in = hle_u32(r5), length = hle_u32(r6);
    if (!buffer || !in) return HTTP_UTIL_E_NULL;
    if (length > guest_room(in)) length = static_cast<uint32_t>(guest_room(in));
    char* out = guest_out(buffer, &size);
    uint32_t written = 0;
    uint32_t r = http_base64_decode(guest_chars(in), length, reinterpret_cast<uint8_t*>(out), size, &written);
    // Unlike the encoder, the decoder stores the count on failure too.
    store_length(hle_u32(r7), written);
    return r;
}
