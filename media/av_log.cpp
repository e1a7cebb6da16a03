/*
 * Sends libavcodec's log to stderr as single tagged lines. The installed callback drops levels
 * above warning, expands the message, picks a tag from the logging context and lets
 * media_av_log_format build the line. Tags travel in the codec context's opaque field, so a tagged
 * context cannot use that field for anything else.
 */
#include "media/av_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

constexpr const char* kAtracPrefix = "[cellAtrac] Atrac3/3+: ";
constexpr const char* kOtherTag = "[media]";

const char* tag_of(void* avcl, bool* atrac) {
    *atrac = false;
    if (!avcl) return kOtherTag;
    // A libav logging context starts with a pointer to its AVClass. The class name is checked
    // before the cast below, since other kinds of object log through the same callback.
    const AVClass* cls = *static_cast<const AVClass**>(avcl);
    if (!cls || std::strcmp(cls->class_name, "AVCodecContext") != 0) return kOtherTag;
    const AVCodecContext* c = static_cast<const AVCodecContext*>(avcl);
    if (c->codec_id == AV_CODEC_ID_ATRAC3P) {
        *atrac = true;
        return nullptr;
    }
    return c->opaque ? static_cast<const char*>(c->opaque) : kOtherTag;
}

void sink(void* avcl, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    char text[MEDIA_AV_LOG_TEXT];
    std::vsnprintf(text, sizeof text, format, args);
    bool atrac;
    const char* tag = tag_of(avcl, &atrac);
    // The extra 64 bytes leave room for the prefix, newline and terminator around a full
    // 511-character message.
    char line[MEDIA_AV_LOG_TEXT + 64];
    media_av_log_format(line, sizeof line, atrac, tag, level, text);
    std::fputs(line, stderr);
}

} // namespace

void media_av_log_format(char* out, int capacity, bool atrac, const char* tag, int level, const char* text) {
    if (capacity <= 0) return;
    out[0] = 0;
    if (level > AV_LOG_WARNING) return;
    // The library's own text ends in a newline as a rule; the line carries exactly one.
    size_t n = std::strlen(text);
    // "a", "a\n" and "a\n\n" all give the same line.
    while (n && text[n - 1] == '\n')
        n--;
    if (atrac)
        std::snprintf(out, capacity, "%s%.*s%c", kAtracPrefix, static_cast<int>(n), text, '\n');
    else
        std::snprintf(out, capacity, "%s %.*s%c", tag ? tag : kOtherTag, static_cast<int>(n), text, '\n');
}

void media_av_log_install() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(sink); });
}

void media_av_log_tag(AVCodecContext* context, const char* tag) {
    // Only the pointer is stored, so the text must outlive the context; the sink just reads it.
    context->opaque = const_cast<char*>(tag);
}
