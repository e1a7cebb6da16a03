// The diagnostic switches of the walker and the method processor: each, set on its own in a
// process of its own (switches are read once), writes its line about a small stream.
#include "gcm_test_support.h"

namespace {

struct DiagCase {
    const char* name;
    const char* value;
    const char* line;  // standard error holds it
};

// The stream: a surface, constants with their load slot, an immediate colour, a jump, a stray
// word, a semaphore release, subchannel-7 and set-object words, a flip word and a draw.
void stream(FifoWriter& f) {
    f.method(RSX_SURFACE_COLOR_A, {0xCC0000});
    f.method(RSX_SURFACE_TARGET, {1});
    f.method(RSX_SHADER_CONTROL, {0x40});
    f.method(RSX_TRANSFORM_CONSTANT_LOAD, {20});
    f.method(RSX_TRANSFORM_CONSTANT, {0x3F800000});
    f.method(RSX_TRANSFORM_CONSTANT_LOAD, {255});
    f.method(RSX_TRANSFORM_CONSTANT, {0x3F800000, 0, 0, 0, 0x40000000, 0x40400000, 0, 0});
    f.method(RSX_VERTEX_DATA4F, {0x3F000000});
    f.word(fifo_jump(f.at + 4));
    f.word(0x80000000);
    f.method(RSX_FIFO_SEMAPHORE_OFFSET, {0x40});
    f.method(RSX_FIFO_SEMAPHORE_RELEASE, {5});
    f.method(RSX_SET_OBJECT, {0x31337}, 3);
    f.method(0x100, {0xABCD}, 7);
    f.word(FIFO_FLIP_WORD | 1);
    f.method(RSX_DRAW_ARRAYS, {0x03000000});
}

const DiagCase kCases[] = {
    {"RSX_TRACE", "1", "[rsxm] method=0x0210 data=0x00CC0000\n"},
    {"VDATA_DBG", "1", "[VDATA4F] attr=0 lane=0 = 0.5000\n"},
    {"LOAD_DBG", "1", "[LOAD] transform_constant_load = 255\n"},
    {"TCONST_DBG", "1", "[TCONST] load=20 slot=20 lane=0 = 1.0000\n"},
    {"SEQ_DBG", "1", "[SEQ] upload c256.x=2.0000 (load=255)\n"},
    {"MVPDBG", "1", "[MVP] c[256] =     2.0000     3.0000     0.0000     0.0000\n"},
    {"RTT_DUMP", "1", "[RSXCT] color_target=0x1 offA=0xCC0000 offB=0x0 offC=0x0 offD=0x0\n"},
    {"SURFDBG", "1", "[SURF] color offset -> 0x00CC0000\n"},
    {"GCM_RECDBG", "1", "[SEMA] m=0x6C v=0x00000005 off=0x40\n"},
    {"GCM_SUBCH7", "1", "[subch7] method=0x0100 data=0x0000ABCD\n"},
    {"GCM_OBJDBG", "1", "[GCM-OBJ] subch=3 SET_OBJECT handle=0x00031337\n"},
    {"GCM_VAL_WATCH", "ABCD", "[valwatch] subch=7 method=0x0100 = 0x0000ABCD get="},
    {"GCM_FLIPCOUNT", "1", "[flipword] 1 FIFO flip words decoded\n"},
    {"GCM_FIFO_SNAP", "1", "[SNAP] get=00000000 put="},
    {"TCONST_FIFO", "1", ""},  // the histogram comes after 200000 headers: nothing here
};

TEST(FifoDiagnostics, EachSwitchWritesItsLine) {
    for (const DiagCase& c : kCases)
        RUN_ISOLATED(({{c.name, c.value}}), [&] {
            gcm_test_fresh();
            fifo_test_reset();
            FifoWriter f;
            stream(f);
            f.put();
            testing::internal::CaptureStderr();
            fifo_pass();
            fifo_pass();
            std::string err = testing::internal::GetCapturedStderr();
            ISO_CHECK(*c.line == 0 || err.find(c.line) != std::string::npos);
            ISO_CHECK(*c.line != 0 || err.find("[TCFIFO]") == std::string::npos);
            ISO_CHECK(gcm_state.walker_get.get() == f.at);
            return true;
        });
}

// The jump and the stray word, which the stream's other switches would hide behind their lines.
TEST(FifoDiagnostics, JumpsAndStrayWords) {
    const DiagCase cases[] = {{"GCM_RECDBG", "1", "[JMP] 00000000 -> 00000004 (put=00000008)\n"},
                              {"RTT_DUMP", "1", "[FIFOUW] unknown word 0x80000000 at getoff 0x4\n"}};
    for (const DiagCase& c : cases)
        RUN_ISOLATED(({{c.name, c.value}}), [&] {
            gcm_test_fresh();
            fifo_test_reset();
            FifoWriter f;
            f.words({fifo_jump(4), 0x80000000});
            f.put();
            testing::internal::CaptureStderr();
            fifo_pass();
            ISO_CHECK(testing::internal::GetCapturedStderr().find(c.line) != std::string::npos);
            return true;
        });
}

} // namespace
