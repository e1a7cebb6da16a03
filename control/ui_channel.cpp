/*
 * Carries prompts and answers between files and the game through two slots under one lock. The
 * file thread repeats one cycle: it reads a prompt into its slot, writes a new answer from the
 * other slot and refreshes the ready file. The settings are read once, at the first open; closing
 * stops and joins the thread, and an exit writer sends out an answer the thread had not written.
 * File work is done outside the lock, so the on-screen side finds it taken only briefly.
 */
#include "control/ui_channel.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "control/fight_files.h"
#include "display/overlay.h"
#include "display/overlay_pass.h"
#include "host/file.h"
#include "host/process.h"
#include "replay/summary.h"
#include "src/core/process/exit_writers.h"
#include "src/platform/control_slots.h"

UiChannel ui_channel;

namespace {

uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string file_in(const UiChannel& c, const char* name) {
    return c.ui_dir + "/" + name;
}

// ui.json whole, at most 16384 bytes; false when missing, unreadable or too long.
bool read_prompt_file(const UiChannel& c, std::string* text) {
    uint64_t size = 0;
    HostFileError error;
    HostFile* f = host_file_open_read(file_in(c, "ui.json").c_str(), &size, &error);
    if (!f) return false;
    bool ok = size <= UI_FILE_MAX;
    text->resize(ok ? static_cast<size_t>(size) : 0);
    // The last read takes what is left: 5000 bytes go in reads of 2048, 2048 and 904.
    for (size_t at = 0; ok && at < text->size(); at += UI_READ_CHUNK)
        ok = host_file_read_at(f, at, text->data() + at, std::min(UI_READ_CHUNK, text->size() - at), &error);
    host_file_close(f);
    return ok;
}

// Has to run before the prompt reaches the slot, because the on-screen side checks only once per
// rev whether the texts are ready.
void prepare_glyphs(const UiPrompt& p) {
    for (const std::string* s : {&p.title, &p.body, &p.confirm, &p.cancel, &p.next, &p.opponent, &p.status,
                                 &p.key_confirm, &p.key_cancel})
        if (!s->empty()) overlay_text_prepare(s->c_str());
}

std::atomic<uint64_t> g_written_seq{0}; // the thread's last written answer, for the exit

// The exit's flush: an answer given and not yet written goes out before the process ends.
void flush_answer() {
    UiAction a;
    {
        std::lock_guard hold(ui_channel.lock);
        a = ui_channel.action_slot;
    }
    if (a.seq != 0 && a.seq != g_written_seq.load())
        ui_write_file(file_in(ui_channel, "ui_action.json"), ui_action_line(a));
}

bool text_length_ok(const char* s) {
    size_t n = s ? std::strlen(s) : 0;
    return n >= 1 && n <= UI_ID_BYTES;
}

} // namespace

uint64_t (*ui_now_ms)() = steady_ms;

bool ui_enabled_by(const char* ingame_rematch, const char* dir, const char* generation, const char* session) {
    return ingame_rematch && std::strcmp(ingame_rematch, "1") == 0 && dir && *dir &&
           text_length_ok(generation) && text_length_ok(session);
}

std::string ui_action_line(const UiAction& a) {
    return "{\"v\":1,\"generation\":" + replay_json_quote(a.generation) +
           ",\"session\":" + replay_json_quote(a.session) + ",\"prompt\":" + replay_json_quote(a.prompt) +
           ",\"match\":" + replay_json_quote(a.match) + ",\"seq\":" + ui_u64_to_string(a.seq) +
           ",\"action\":" + replay_json_quote(a.action) + "}\n";
}

std::string ui_ready_line(const UiChannel& c) {
    return "{\"v\":1,\"generation\":" + replay_json_quote(c.generation) +
           ",\"session\":" + replay_json_quote(c.session) +
           ",\"cap\":\"ingame_rematch_v1\",\"ready\":" + (c.ready.load() ? "true" : "false") +
           ",\"seq\":" + ui_u64_to_string(c.frame_counter.load()) +
           ",\"rev\":" + ui_u64_to_string(c.adopted_rev.load()) + "}\n";
}

bool ui_write_file(const std::string& path, const std::string& content) {
    return fight_write_file_atomic(path.c_str(), content);
}

void ui_file_cycle(UiChannel& c, UiThreadState& t) {
    std::string text;
    UiPrompt p;
    // A rev already accepted is ignored, so reading the unchanged file again each cycle does
    // nothing. A prompt for another generation or session leaves accepted_rev alone.
    if (read_prompt_file(c, &text) && ui_load_prompt(text, &p) && p.generation == c.generation &&
        p.session == c.session && p.rev > t.accepted_rev) {
        // The prompt's lifetime runs from this tick, taken from the same clock the on-screen side
        // compares with.
        p.received_tick = ui_now_ms();
        t.accepted_rev = p.rev;
        prepare_glyphs(p);
        std::lock_guard hold(c.lock);
        c.prompt_slot = std::move(p);
    }
    UiAction a;
    {
        std::lock_guard hold(c.lock);
        a = c.action_slot;
    }
    // A failed write leaves written_seq as it was, so the next cycle tries again. Seq 0 means
    // there is no answer.
    if (a.seq != 0 && a.seq != t.written_seq &&
        ui_write_file(file_in(c, "ui_action.json"), ui_action_line(a)))
        t.written_seq = a.seq;
    g_written_seq.store(t.written_seq);
    // A change of ready or rev is written in the same cycle; otherwise the file is rewritten once
    // 500 ms have passed. The frame counter is left out of the key, as its steady change would
    // force a write nearly every cycle.
    std::string key =
        std::string(c.ready.load() ? "true" : "false") + "|" + ui_u64_to_string(c.adopted_rev.load());
    uint64_t now = ui_now_ms();
    if (!t.ready_written || key != t.ready_key || now - t.ready_written_ms >= UI_READY_REFRESH_MS) {
        if (ui_write_file(file_in(c, "ui_ready.json"), ui_ready_line(c))) {
            t.ready_written = true;
            t.ready_key = key;
            t.ready_written_ms = now;
        }
    }
}

void ui_file_thread(UiChannel* c) {
    UiThreadState t;
    for (;;) {
        {
            std::lock_guard hold(c->lock);
            if (c->stop) return;
        }
        ui_file_cycle(*c, t);
        std::unique_lock held(c->lock);
        // The predicate is tested under the lock before sleeping, so a stop set during the cycle
        // ends the thread without waiting out the 50 ms.
        c->wake.wait_for(held, std::chrono::milliseconds(UI_CYCLE_MS), [c] { return c->stop; });
        if (c->stop) return;
    }
}

void ui_open() {
    // Asked every frame: once open, one load instead of the once-call's own bookkeeping.
    static std::atomic<bool> opened{false};
    if (opened.load(std::memory_order_acquire)) return;
    static std::once_flag once;
    std::call_once(once, [] {
        UiChannel& c = ui_channel;
        const char* dir = host_getenv("QV_UI_DIR");
        const char* generation = host_getenv("QV_UI_GENERATION");
        const char* session = host_getenv("QV_UI_SESSION");
        if (!ui_enabled_by(host_getenv("QV_INGAME_REMATCH"), dir, generation, session)) return;
        // These plain fields are set before the thread starts, because it reads the strings
        // without the lock.
        c.enabled = true;
        c.ui_dir = dir;
        c.generation = generation;
        c.session = session;
        overlay_prepare();
        try {
            c.thread = std::thread(ui_file_thread, &c);
        } catch (const std::system_error& e) {
            // A question must not end a match: the feature stays off.
            c.enabled = false;
            fight_log("in-game prompt off: its file thread did not start (%s)", e.what());
            return;
        }
        host_at_exit(ui_close);
        exit_writer_register("ui answer", flush_answer);
    });
    opened.store(true, std::memory_order_release);
}

void ui_close() {
    UiChannel& c = ui_channel;
    {
        // Released before the join: the thread needs this lock to see stop.
        std::lock_guard hold(c.lock);
        c.stop = true;
    }
    c.wake.notify_all();
    if (c.thread.joinable()) c.thread.join();
}

// The thread has to be gone before the fields change. If ui_open() has run before, its once-call
// is used up and it starts no new thread after this.
void ui_reset() {
    ui_close();
    UiChannel& c = ui_channel;
    std::lock_guard hold(c.lock);
    c.stop = false;
    c.enabled = false;
    c.ready.store(false);
    c.frame_counter.store(0);
    c.adopted_rev.store(0);
    c.prompt_slot = UiPrompt{};
    c.action_slot = UiAction{};
    g_written_seq.store(0);
}
