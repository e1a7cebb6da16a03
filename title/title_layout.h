#pragma once
// Where the stand-in title's executable image puts things in guest memory. The image generator and
// the game library are built from this one table, so the two always agree.
#include <cstdint>

namespace title {

// The image is laid out as the reference edition is: its entry descriptor and file size are what
// identify that build.
constexpr uint32_t kEntryOpd = 0x00447690;
constexpr uint32_t kFileSize = 5294536;

// Segment 0: code and constants, loaded from the start of the file (ELF header included).
constexpr uint32_t kTextVaddr = 0x00010000;
constexpr uint32_t kTextFileSize = 0x00470000;
// Segment 1: writable data, then zero-filled memory up to kDataEnd.
constexpr uint32_t kDataVaddr = 0x10000000;
constexpr uint32_t kDataOffset = kTextFileSize;
constexpr uint32_t kDataFileSize = 0x00090000;
constexpr uint32_t kDataEnd = 0x10760000;

// The reference edition's TOC: the hooks call game code with it.
constexpr uint32_t kToc = 0x00470540;
constexpr uint32_t kTlsTemplate = 0x10001000;
constexpr uint32_t kTlsFileSize = 0x10;
// Room for the game's random generator record at the start of each thread's block (state +0, table
// flag +0x10094, table +0x10098, last output +0x10118).
constexpr uint32_t kTlsMemSize = 0x10120;
constexpr uint32_t kTlsSeed = 0x7154C5EE;  // first word of every thread's TLS
constexpr uint32_t kProcParam = 0x10002000;
constexpr uint32_t kProcParamSize = 0x40;
constexpr uint32_t kSdkVersion = 0x00360001;
constexpr int32_t kPrimaryPriority = 1001;

// Guest code addresses of the stand-in's functions.
enum Function : uint32_t {
    FN_START = 0x00010200,
    FN_SUM_ARGS = 0x00010300,
    FN_FIGHTER_STRIKE = 0x00010400,
    FN_FIGHTER_GUARD = 0x00010480,
    FN_COMBO_OPENER = 0x00010500,
    FN_COMBO_LINK = 0x00010580,
    FN_COMBO_FINISHER = 0x00010600,
    FN_VSYNC_THREAD = 0x00010700,
    FN_WORKER_THREAD = 0x00010780,
    FN_ONCE_INIT = 0x00010800,
    FN_ONCE_NESTED = 0x00010880,
    FN_FLIP_HANDLER = 0x00010900,
    FN_VBLANK_HANDLER = 0x00010980,
    FN_USER_HANDLER = 0x00010A00,
    FN_SPU_INTR_THREAD = 0x00010A80,
    FN_FIGHTER_AI = 0x00010B00,
    FN_NET_PEER = 0x00010B80,
    FN_SCENE_UPDATE = 0x00010BD8,  // r3 frame: the fight's frame (moves, strikes, guards, rounds)
    FN_STAGE_LOADED = 0x00010C00,
    FN_AUDIO_THREAD = 0x00010C80,
    FN_SPURS_SHUTDOWN_HOOK = 0x00010D00,
    FN_AUDIO_FRAME = 0x00010D80,  // r3 frame: the frame's mix into the audio thread's FIFO
    FN_FIGHT_BEGIN = 0x00010E00,  // r3 options (';'-separated text, or 0): the fighters and the match set up
    // At the reference edition's address: the main loop calls it directly every frame.
    FN_COMMAND_EVAL = 0x000EF7BC,
};

// Function descriptors {code, TOC}, 8 bytes each, beside the entry's.
constexpr uint32_t kOpdStrike = kEntryOpd + 0x10;
constexpr uint32_t kOpdGuard = kEntryOpd + 0x18;
constexpr uint32_t kOpdCombo = kEntryOpd + 0x20;
constexpr uint32_t kOpdVsyncThread = kEntryOpd + 0x28;
constexpr uint32_t kOpdWorkerThread = kEntryOpd + 0x30;
constexpr uint32_t kOpdOnceInit = kEntryOpd + 0x38;
constexpr uint32_t kOpdOnceNested = kEntryOpd + 0x40;
constexpr uint32_t kOpdFlipHandler = kEntryOpd + 0x48;
constexpr uint32_t kOpdVblankHandler = kEntryOpd + 0x50;
constexpr uint32_t kOpdUserHandler = kEntryOpd + 0x58;
constexpr uint32_t kOpdSpuIntrThread = kEntryOpd + 0x60;
constexpr uint32_t kOpdFighterAi = kEntryOpd + 0x68;
constexpr uint32_t kOpdNetPeer = kEntryOpd + 0x70;
constexpr uint32_t kOpdStageLoaded = kEntryOpd + 0x78;
constexpr uint32_t kOpdAudioThread = kEntryOpd + 0x80;
constexpr uint32_t kOpdSpursShutdownHook = kEntryOpd + 0x88;

// A fighter record whose first word is its class's table of descriptors.
constexpr uint32_t kFighterVtable = 0x10003000;
constexpr uint32_t kFighter = 0x10003100;
constexpr uint32_t kFighterHp = 1000;

// What the entry function found, for tests to read back. Some of it is the clock's (the loop's time,
// the round clock's ticks, the vblanks, the report stamps), so the block lies in the scratch that no
// state hash sees.
constexpr uint32_t kResults = 0x10117000;
enum ResultWord : uint32_t {
    RES_DONE = 0,        // kDoneMark once the entry finished
    RES_ARGC = 1,
    RES_ARGV0_HEAD = 2,  // first four bytes of argv[0]
    RES_TLS_SEED = 3,
    RES_SUM_ARGS = 4,
    RES_STRIKE_HP = 5,
    RES_GUARD_HP = 6,
    RES_COMBO = 7,       // one hex digit per combo step, in the order they ran
    RES_STACK_OK = 8,
    RES_TOC = 9,
    RES_PID = 10,
    RES_SDK = 11,
    RES_FAILED = 12,     // first failed self-check (1-based), 0 when all passed
    RES_FRAMES = 13,     // frames the main loop ran
    RES_WORK_TOTAL = 14, // what the workers added up
    RES_FRAME_LOOP_OK = 15,
    RES_ELAPSED_MS = 16, // the main loop's time by the console's clock
    RES_SECONDS = 17,    // ticks of the round clock seen by the main loop
    // Graphics: each 1 when its check passed.
    RES_GCM_SETUP = 18,          // the library's set-up calls answered as expected
    RES_GCM_FIFO_LABEL = 19,     // label 2 holds the last frame (released by the FIFO)
    RES_GCM_BACKEND_LABEL = 20,  // label 1 holds it with bytes 0 and 2 exchanged (released by the back end)
    RES_GCM_REPORTS = 21,        // every report a frame asked for reads 0xFFFF
    RES_GCM_STAMPS = 22,         // their time stamps rise frame by frame
    RES_GCM_CAUGHT_UP = 23,      // get = put after the last frame
    RES_GCM_WRAPS_FOLLOWED = 24, // the walker followed every wrap of the ring
    RES_GCM_WRAPS = 25,          // how often the ring wrapped
    RES_FIGHTER_POOL = 26,       // the kernel block that holds the fighter pool
    RES_MEMORY_OK = 27,          // the kernel memory set-up saw every answer it expected
    RES_TLS_BLOCK = 28,          // sys_initialize_tls gave the first block, seeded from the template
    RES_HEAP_OK = 29,            // the move list grew and shrank on the guest heap, its moves kept
    RES_STRINGS_OK = 30,         // the fighter names came out of the string functions as expected
    RES_FORMAT_OK = 31,          // the result line was formatted, cut and printed as expected
    RES_ONCE_RUNS = 32,          // how often the workers' once-only set-up ran
    RES_NESTED_ONCE_RUNS = 33,   // how often the once-only step it nests ran
    RES_GCM_FLIPS = 34,          // flip handler calls with argument 0 (one per flip made)
    RES_GCM_VBLANKS = 35,        // vblanks the handler saw from the first frame to the last
    RES_GCM_DISPLAY_OK = 36,     // the driver's report, the handlers' counts and what the RSX wrote
    // SPUs: each 1 when its check passed.
    RES_SPU_MIX_OK = 37,         // every frame's clipped mix, read back from both stores and from the rings, was right
    RES_SPU_GROUP_END_OK = 38,   // join: all threads exited, status 0; each thread's count of frames
    RES_SPU_TABLE_OK = 39,       // the workload built its voice table from the word it was given
    RES_SPU_RAW_OK = 40,         // the raw SPU's interrupt word reached the handler thread
    RES_SPU_STATS_OK = 41,       // every total of the statistics line, and its last frame word, exact
    // The pace against the display, each 1 when its check passed.
    RES_PACE_FLIPS = 42,         // one flip per frame
    RES_PACE_ELAPSED = 43,       // the loop took at least a period per frame after the first
    RES_PACE_VBLANKS = 44,       // the vblanks seen from the first frame to the last match the time at 59.94 Hz
    RES_LOBBY_OK = 45,           // the lobby's offline answers, or its loopback match, were as expected
    RES_FIGHTER_AI_OK = 46,      // the fighters' fibers pushed one move a frame each, in order, and ended
    // Files, the match record and the system's modules, each 1 when its check passed.
    RES_FILES_OK = 47,           // roster and stage read, listed and read again through the kernel's calls
    RES_SAVE_OK = 48,            // the match record written beside, renamed over the old one and read back
    RES_PRX_OK = 49,             // a system module loaded, started, listed, stopped and unloaded
    RES_SAVE_COUNT = 50,         // the run's number in the match record
    RES_ROSTER_FIGHTERS = 51,    // fighters taken from the roster file
    RES_TRAINING_FRAMES = 52,    // frames that found training mode on (recorded, not checked)
    RES_SPU_INTERP_OK = 53,      // the interpreted mixer's ring, checksum, event and join were right
    RES_GCM_SCENE_OK = 54,       // the scene's fragment programs whole, its swizzled texture in quadrants
    RES_AUDIO_OUT_OK = 55,       // the audio output's answers and the gamma read back
    RES_AUDIO_OK = 56,           // the sound ports: events, tags, stamps, status and every mix taken in order
    RES_SPURS_OK = 57,           // every frame's module turns, task answers and flag wait; the tasks joined,
                                 // the workloads shut down (the hook called once) and the instance finalized
    RES_INPUT_OK = 58,           // the pad, keyboard, mouse, microphone, motion and camera libraries answered as expected
    RES_SPURS_JOBS_OK = 59,      // every frame's job chain walk: its events, its results, its queue entries; shut down
    // The key-read thread, each 1 when its check passed.
    RES_KEYREAD_STEPS_OK = 60,   // after the take-over one pad step a frame, by the main thread only
    RES_FRAME_LOCK_OK = 61,      // the frame lock the main loop's, held twice, every frame and at the end
    RES_KEYREAD_ENDED = 62,      // the thread ended on its request and was joined
    RES_NP_OK = 63,              // NP offline as configured, or the quick match, round-trip time and rank; the news
    RES_STAGE_IMAGE_OK = 71,     // stage.png decoded by cellPngDec into the texture's source, every texel right
    RES_STUBS_OK = 73,           // the screenshot, voice and web-browser stubs answered as they do
    RES_MEDIA_OK = 74,           // the JPEG decoded from a buffer, the GIF's header, the health bars encoded as PNG
    RES_FONTS_OK = 75,           // the fighters' names drawn through cellFont; cellFontFT and cellFreeType answered
    RES_SYNC_OK = 72,            // the sync queue, barrier, mutex, heap, job queue and beat semaphore: every total
    RES_TROPHY_OK = 76,          // trophies registered, both statuses, trophy 1 unlocked once, TUS frames counted
    RES_MOVIE_OK = 120,          // the movie's pictures as its sums say (or black), its sound fed; the stubs' table
    RES_VERSUS_OK = 84,          // the save's unlock byte as it was, every seed call with the game's TOC
};
constexpr uint32_t kDoneMark = 0x444F4E45;  // "DONE"

// The frame loop's shared words: kernel object ids and what the threads count.
constexpr uint32_t kGameState = 0x10006000;
enum GameWord : uint32_t {
    GW_WORK_QUEUE = 1,
    GW_WORK_PORT = 2,
    GW_TIMER = 4,
    GW_JOB_WALKS = 5,       // the job chain's whole walks: its tallies go back with a restore
    GW_WORK_DONE = 7,
    GW_WORK_TOTAL = 8,
    GW_STOP = 9,            // set when the vsync thread is to end
    GW_CLOCK_QUEUE = 10,    // the round clock's timer events
    GW_CLOCK_COUNT = 11,    // unused: the last poll's count is in kRoundClockCount
    GW_LOOP_FRAME = 12,     // the main loop's last frame: in the state, so a restore rewinds it
    GW_THREAD_PARAMS = 16,  // {entry descriptor, TLS} per thread to create
    GW_THREAD_IDS = 32,     // be64 each
    GW_TIME = 48,           // be64 seconds, be64 nanoseconds
    GW_NAMES = 64,          // thread names
    GW_LWMUTEX = 80,        // the lightweight mutex record (6 words)
    GW_LWCOND = 86,         // its condition record (2 words)
    GW_SPINLOCK = 88,       // guards the work total
    GW_ONCE = 89,           // the workers' once-only control word
    GW_ONCE_NESTED = 90,    // the control word of the once that it nests
    GW_ONCE_RUNS = 91,
    GW_NESTED_RUNS = 92,
    GW_TRAINING = 93,       // training mode: read every frame; nothing in the title sets it
    GW_STALL_RELEASE = 94,  // ends a "stall=MS" early; nothing in the title sets it
    GW_EVAL_RUNS = 95,      // calls of the command evaluator
    GW_SPU = 96,            // the SPUs' words (SpuWord), to the end of the page
};
// The SPUs' words from GW_SPU: image descriptors, kernel object ids and the records the SPU calls read.
enum SpuWord : uint32_t {
    SW_MIX_IMAGE = 0,     // 4 words each
    SW_TABLE_IMAGE = 4,
    SW_RAW_IMAGE = 8,
    SW_GROUP = 12,
    SW_TABLE_GROUP = 13,
    SW_QUEUE = 14,
    SW_PORT = 15,         // one byte
    SW_THREADS = 16,      // kMixThreads words
    SW_TABLE_THREAD = 18,
    SW_GROUP_ATTR = 20,   // 3 words
    SW_THREAD_ATTR = 24,  // 3 words
    SW_ARGS = 28,         // 4 doublewords
    SW_CAUSE = 36,
    SW_STATUS = 37,
    SW_READ = 38,         // a doubleword
    SW_RAW_ID = 40,
    SW_RAW_TAG = 41,
    SW_INTR_HANDLE = 42,  // a doubleword
    SW_INTR_THREAD = 44,  // a doubleword
    SW_RAW_STAT = 46,     // a doubleword
    SW_RAW_WORD = 48,     // what the handler thread took from the interrupt mailbox
    SW_RAW_SEMAPHORE = 49,
    SW_INTR_PARAMS = 50,  // {entry descriptor, TLS}
    SW_NAME = 60,         // 8 words of text
    SW_LIST_IMAGE = 68,   // the interpreted copy's image descriptor, 4 words
    SW_LIST_GROUP = 72,
    SW_LIST_THREAD = 73,
    SW_LIST_QUEUE = 74,
    SW_LIST_PORT = 75,    // one byte
};
// The key-read thread and its pad step, at the reference edition's addresses: the hooks take the
// pad step over at the frame boundary and park the thread in its semaphore wait. The thread waits
// on the semaphore whose id is at kKeyreadSemWord; the vsync thread posts it each beat, before the
// frame semaphore. Each tick takes the frame lock, which the main loop holds twice across its frame
// wait and lets go briefly after its work.
enum KeyreadFunction : uint32_t {
    FN_KEYREAD_THREAD = 0x00013000,
    FN_PAD_POLL_BEGIN = 0x0009A204,   // marks the key block's poll pending
    FN_PAD_POLL_END = 0x0008F3A4,     // counts the polls whose mark the step cleared
    FN_PAD_SCENE = 0x00120764,        // a scene change seen by the pads: counts it, clears the word
    FN_PAD_WORD = 0x0008F6F0,         // r3 port: cellPadGetData -> digital1 << 8 | digital2
    FN_PAD_RING_ADVANCE = 0x0012071C, // advances kPadRingPosition
    FN_PAD_STEP_COUNT = 0x0013F91C,   // counts kPadSteps, and the steps of the main thread
    FN_FRAME_LOCK_TAKE = 0x003C6F00,  // r3 the lock
    FN_FRAME_LOCK_RELEASE = 0x003C6F20,
    FN_TLS_RAND = 0x003AFC3C,         // a draw from the calling thread's generator record (r13 - 0x7000)
};
constexpr uint32_t kOpdKeyreadThread = kEntryOpd + 0x500;
constexpr uint32_t kKeyreadSemWord = 0x104CB5C0;
constexpr uint32_t kKeyreadRequest = 0x104CCDF4;  // 1 only for the post that ends the thread
constexpr uint32_t kPadSceneWord = 0x104CCDF8;
constexpr uint32_t kPadRings = 0x104CCDFC;        // 16 be16 words per player, player 2's 0x20 further
constexpr uint32_t kPadRingP2 = 0x20;
constexpr uint32_t kPadRingEntries = 16;
constexpr uint32_t kPadRingPosition = 0x104CCE3C;
constexpr uint32_t kPadSteps = 0x104CCE40;
// The key-read block: what the pad step keeps, and the title's own words about it.
constexpr uint32_t kKeyBlock = 0x104CB5E0;
enum KeyBlockSlot : uint32_t {
    KB_POLLS = 0x000,
    KB_POLLS_CLEARED = 0x004,
    KB_SCENES = 0x008,
    KB_MAIN_TID = 0x00C,
    KB_MAIN_STEPS = 0x010,    // pad steps the main thread ran
    KB_OTHER_STEPS = 0x014,   // ... any other thread
    KB_MAIN_FROM = 0x018,     // the first frame that found a step of the main thread
    KB_STEPS_SEEN = 0x01C,    // the main thread's steps the last frame found
    KB_STEPS_OK = 0x020,      // one step a frame since the main thread's first
    KB_LOCK_OK = 0x024,       // every frame found the lock the main loop's, twice
    KB_STUCK = 0x028,         // keyread=stuck: the thread never parks
    KB_EXIT = 0x02C,          // the thread's exit status, as its join gave it
    KB_THREAD_ID = 0x030,     // be64
    KB_JOIN_STATUS = 0x038,   // be64
    KB_DRAW = 0x040,          // the opening draw
    KB_DRAWN = 0x044,
    KB_THREAD_PARAMS = 0x048, // {entry descriptor, TLS}
    KB_NAME = 0x050,          // 8 bytes
    KB_OTHER_AT_FROM = 0x058, // steps of other threads when the main thread's first came
    KB_FRAME = 0x05C,         // the frame the main loop is in
    KB_HELD = 0x060,          // per port: the buttons of the last record with data (digital1 low)
    KB_STICK = 0x068,         // per port: its left stick's X
    KB_PAD_INFO = 0x100,      // cellPadGetInfo's record
    KB_PAD_DATA = 0x400,      // per port a pad record, 0x100 apart
    KB_POLL_PENDING = 0x1810, // cleared by the step between its first two calls
};
// The frame lock: owner thread id +0 (0x7FFFFFFE for thread 0), the next ticket +4, the ticket
// served +8, recursion count +12. Tickets keep its waiters in order.
constexpr uint32_t kFrameLock = 0x106D4D00;
enum FrameLockField : uint32_t { FL_OWNER = 0, FL_TICKET = 4, FL_SERVING = 8, FL_COUNT = 12 };
constexpr uint32_t kFrameLockNoId = 0x7FFFFFFE;
constexpr uint32_t kFrameLockHeld = 2;  // the main loop's hold across its frame wait
constexpr uint32_t kKeyreadExit = 0x4B455953; // "KEYS"
// The generator record at r13 - 0x7000 of each thread.
constexpr uint32_t kRandRecordBelow = 0x7000;
enum RandRecordField : uint32_t { RR_STATE = 0, RR_TABLE_SET = 0x10094, RR_TABLE = 0x10098, RR_LAST = 0x10118 };
static_assert(RR_LAST + 4 <= kTlsMemSize);

// Where the reference edition keeps its frame semaphore's id.
constexpr uint32_t kFrameSemaphoreWord = 0x106D4A30;
// What the frame timing log reads of the game: the frame number the main loop writes before each
// flip, and a pointer to the scene word, which holds kSceneMatch during the match.
constexpr uint32_t kSimulationWord = 0x1008EB9C;
constexpr uint32_t kScenePointer = 0x10532DF0;
constexpr uint32_t kSceneWord = 0x10532E00;
constexpr uint32_t kSceneMatch = 3;
// slow=K: every K-th frame the main loop works this long before its flip.
constexpr uint64_t kSlowFrameWorkUs = 40000;
constexpr int kDefaultFrames = 300;
constexpr uint32_t kFramePeriodUs = 16683;  // 59.94 Hz
constexpr uint32_t kVblankSlack = 2;        // vblanks the display may be off by over a run
constexpr uint32_t kVblankSettle = 8;       // vblanks the display takes to settle after it opens
constexpr uint32_t kRoundClockPeriodUs = 1000000;
constexpr int kWorkers = 2;
constexpr uint32_t kWorkPerFrame = 4;

// The fighter pool: the run's first kernel block, 64 KB pages.
constexpr uint32_t kFighterPoolSize = 0x10000;
constexpr uint32_t kFighterPool = 0x40000000;

// The main thread's TLS block from sys_initialize_tls: the first, its thread pointer 0x7000 in.
constexpr uint32_t kTlsBlock = 0x0E000000;
constexpr uint32_t kTlsBlockPointer = 0x0E007000;

// Graphics. The command ring is a 1 MB kernel block of the title's own (IO offset 0), taken after
// the pool and the scratch block, inside the heap's FIFO range that no rollback state keeps; the
// library's context record stays in its scratch memory. The title maps one more megabyte of main
// memory for its vertices and keeps its buffers and its fragment program in local memory.
// The title's own graphics words: handler and ring counters that other threads move, kept in the
// scratch a restore never rewinds nor a state hash sees.
constexpr uint32_t kGcmWords = 0x10115000;
enum GcmTitleWord : uint32_t {
    GX_CONTEXT_PTR = 0,  // the current context, set by the library
    GX_CONFIG = 1,       // 6 words
    GX_OFFSET = 8,
    GX_OFFSET_TABLE = 9,  // 2 words
    GX_CONTROL = 11,      // the control register: put, then get
    GX_IO_BEGIN = 12,     // the IO offset of the ring's start
    GX_WRAPS = 13,
    GX_WRAPS_FOLLOWED = 14,
    // Display, handlers and the driver's queue.
    GX_FLIPS_MADE = 15,     // flip handler calls with argument 0
    GX_FLIPS_DONE = 16,     // ... with argument 1
    GX_FLIP_STRAY = 17,     // ... with anything else
    GX_VBLANKS = 18,
    GX_VBLANK_LAST = 19,
    GX_USERS = 20,
    GX_USER_LAST = 21,
    GX_FALLING = 22,        // a vblank, user or reference value below the one before
    GX_REF_LAST = 23,
    GX_ISR_EVENTS = 24,
    GX_ISR_BAD = 25,        // events that were not the user command's, or an argument out of step
    GX_DRIVER_INFO = 26,
    GX_ISR_QUEUE = 27,
    GX_RSX_REPORT_OK = 28,
    GX_RSX_OUT = 30,        // 4 doublewords: context id, DMA control, driver information, reports
    GX_ISR_COUNT = 38,
    GX_EVENTS = 40,         // 32-byte events of a try-receive
    GX_RING = 48,           // the command ring's kernel block

};
constexpr uint32_t kGcmCommandSize = 0x10000;
constexpr uint32_t kGcmIoSize = 0x100000;
constexpr uint32_t kGcmRing = 0x40200000;  // the ring block: the kernel's next 1 MB after the scratch
constexpr uint32_t kGcmMainMemory = 0x10800000;
constexpr uint32_t kGcmMainSize = 0x100000;
constexpr uint32_t kGcmMainOffset = 0x100000;  // the IO offset that mapping gets
constexpr uint32_t kGcmLocalMemory = 0xC0000000;
constexpr uint32_t kGcmDepthOffset = 0x400000;
constexpr uint32_t kGcmFighterProgram = 0xC0800000;  // the fragment programs in local memory
constexpr uint32_t kGcmStageProgram = 0xC0800100;
constexpr uint32_t kGcmWidth = 1280, kGcmHeight = 720;
constexpr uint32_t kGcmClearColor = 0xFF284060;
constexpr uint32_t kGcmClearMask = 0xF3;
constexpr uint32_t kGcmBackendLabel = 1, kGcmFifoLabel = 2;
constexpr uint32_t kGcmReports = 16;   // frame N asks for report N mod 16
constexpr uint32_t kGcmRingSlack = 0x2000;  // with less room left the ring wraps
constexpr uint32_t kGcmWaitUs = 5000000;    // the longest the title waits for the RSX
// At the end, for the display to catch up: a renderer still starting on a loaded machine (its
// window, its device, its first pipelines) took longer than the frames' bound.
constexpr uint32_t kGcmFinishWaitUs = 30000000;
constexpr uint32_t kGcmQuads = 3;           // the stage and two fighters
constexpr uint32_t kGcmDisplayBuffers[2] = {0, 0x400000};  // local offsets of the two buffers
constexpr uint32_t kGcmUserHandlerFrom = 31;  // frames before it: the driver's queue takes user commands
constexpr uint32_t kGcmBarsOffset = 0x10000;  // in the main memory mapping: the 64 x 8 health bars
constexpr uint32_t kGcmTextureOffset = 0x20000;  // ... a 64 x 64 texture
constexpr uint32_t kGcmTexturePitch = 256;
constexpr uint32_t kGcmBarsAt = 32;           // the bars' corner (x = y) in the display buffer
constexpr uint32_t kGcmSwizzled = 0x900000;   // local offset of the swizzled copy of the texture
// The "monitor" option's frame: a 64 x 64 portrait surface in local memory, and its quads'
// corners in the main memory mapping.
constexpr uint32_t kGcmPortraitOffset = 0xA00000;
constexpr uint32_t kGcmPortraitClear = 0xFF403060;
constexpr uint32_t kGcmMonitorVertices = 0x30000;
// The "scene=post" option's frame: the stage and fighters drawn into an off-screen surface with a
// zeta buffer of its own, a little larger than the screen as a scene target with a guard band is,
// then copied to the display buffer under the HUD. Its corners, the panels' coloured corners and
// their strip's indices lie in the main memory mapping.
constexpr uint32_t kGcmPostSurfaceOffset = 0x1000000;  // local: kGcmPostWidth x kGcmPostHeight A8R8G8B8
constexpr uint32_t kGcmPostZetaOffset = 0x1400000;     // local: its depth and stencil
constexpr uint32_t kGcmPostWidth = 1344, kGcmPostHeight = 768;
constexpr uint32_t kGcmPostVertices = 0x38000;     // the back plane's and the copy's corners
constexpr uint32_t kGcmPostHudVertices = 0x38100;  // 8 vertices of {x, y, z, w, r, g, b, a}
constexpr uint32_t kGcmPostHudIndices = 0x38200;   // 9 big-endian 16-bit indices
static_assert(kGcmPostSurfaceOffset + kGcmPostWidth * kGcmPostHeight * 4 <= kGcmPostZetaOffset);

// The lobby's and the fighters' words: records of the network library, the ports of a loopback
// match, the fibers' ids and the move pipe.
constexpr uint32_t kNetWords = 0x1000C000;
enum NetWord : uint32_t {
    NW_ADDRESS = 0,        // an address record, 4 words
    NW_PEER_ADDRESS = 4,   // the source of a datagram, 4 words
    NW_LENGTH = 8,
    NW_POLL = 10,          // a poll record, 2 words
    NW_SETS = 12,          // a descriptor set, 32 words
    NW_TIME = 44,          // a time value, 4 words
    NW_UDP_PORT = 48,      // the host's ports, for the peer thread
    NW_TCP_PORT = 49,
    NW_P2P_PORT = 50,
    NW_PEER_SUM = 51,      // the peer's view of the match
    NW_PEER_OK = 52,
    NW_THREAD_PARAMS = 54, // {entry descriptor, TLS}
    NW_THREAD_ID = 56,     // be64
    NW_PACKET = 64,        // 16 words of datagram
    NW_PEER_PACKET = 80,   // 16 words: the peer's own buffer
    NW_FIBERS = 96,        // the two fighters' fiber ids
    NW_PIPE = 98,          // the move pipe's id
    NW_PIPE_ATTRIBUTE = 100,  // 8 words
    NW_MOVES = 108,        // moves pushed, per fighter
    NW_AI_STOP = 110,
    NW_STATE = 111,
    NW_MOVE = 112,         // one popped move, 4 words
    NW_AI_MOVE = 116,      // a move being pushed, 4 words per fighter
    NW_PEER_ADDRESS_2 = 124,  // the peer's address record, 4 words
};
constexpr uint32_t kMatchFrames = 30;

// Sound: the words of the ports and of the audio thread, and the FIFO of the SPU mixes it plays. The
// FIFO's two counters are host-order words, as the guest's ordered stores would keep them. All of it
// moves with the audio thread and the system's clock, so it lies in the scratch that a restore never
// rewinds nor a state hash sees.
constexpr uint32_t kAudioWords = 0x10118000;
enum AudioWord : uint32_t {
    AW_PARAM = 0,          // the port parameters: be64 channels, be64 blocks, be64 attribute, float level
    AW_PORTS = 8,          // the two ports' numbers
    AW_CONFIG = 12,        // 8 words per port
    AW_QUEUE = 28,
    AW_KEY = 30,           // be64
    AW_OUT = 32,           // be64 out-values of the tag and stamp calls
    AW_STATUS = 34,
    AW_THREAD_PARAMS = 36, // {entry descriptor, TLS}
    AW_THREAD_ID = 38,     // be64
    AW_STOP = 40,          // ends the audio thread
    AW_EVENTS = 41,        // events the thread took
    AW_LATE = 42,          // blocks the mixer took before the late write came
    AW_PLAYED = 43,        // the number of the last mix written
    AW_BAD = 44,           // a tag or a stamp out of step
    AW_DROPPED = 45,       // mixes the full FIFO turned away
    AW_PUSHED = 46,        // FIFO counters: mixes pushed and taken, host order
    AW_TAKEN = 47,
    AW_EVENT = 48,         // a received event, 8 words
    AW_OUT_RECORDS = 64,   // the output queries' records, 80 bytes
    AW_STAMP_LAST = 96,    // be64
    AW_CURSOR = 98,        // be64: the next block the thread writes
    AW_TORN = 100,         // blocks the mixer took while they were written
    AW_FULL = 101,         // looks at the event queue that found it full
    AW_FRAME = 102,        // the last frame whose mix was handed over: one run again pushes nothing
    AW_THREAD_OUT = 104,   // be64: AW_OUT of the audio thread, whose calls run beside the main thread's
};
constexpr uint32_t kAudioFifo = kAudioWords + 0x1000;  // kAudioFifoEntries of {mix number, 128 be16 samples}
constexpr uint32_t kAudioFifoEntries = 64;
constexpr uint32_t kAudioNotifyDepth = 8; // the events the system's notify queue holds
constexpr uint32_t kAudioFifoStride = 0x200;
constexpr uint32_t kAudioBlocksAhead = 4;    // the thread writes up to the read index plus this
constexpr uint32_t kAudioLateUs = 8000;      // how late a late block is written, past its due time
constexpr uint32_t kAudioEventWaitUs = 100000;

// Room for text the title hands to the console.
constexpr uint32_t kTextBuffer = 0x10005000;
constexpr uint32_t kTextBufferSize = 0x400;
// The same room (and the word after it) for the title's diagnostic lines, in scratch a restore never
// rewinds: the press lines follow every run of a frame, re-simulated ones too.
constexpr uint32_t kDiagTextBuffer = 0x10168000;
constexpr uint32_t kScratchEnd = 0x1016C000; // where the scratch the rollback state leaves out ends
static_assert(kDiagTextBuffer + kTextBufferSize + 4 <= kScratchEnd);

// The exit status when a self-check fails: this plus the check's number.
constexpr int kFailedCheckExit = 64;

// The mixer: an SPU program that mixes 8 voices of 16-bit samples with a volume each, a gain and
// saturation. Its ELF lies in the data segment; its translated functions are in the game library,
// which registers them under kSpuMixerImage and the ELF's fingerprint.
constexpr uint32_t kSpuMixerElf = 0x10010000;
constexpr int32_t kSpuMixerImage = 40;  // none of the image ids the SPU runtime treats specially
// Its local store.
constexpr uint32_t kMixStart = 0x0100;    // entry: no frames yet; loads the clip overlay
constexpr uint32_t kMixLoop = 0x0180;     // takes a kick (the frame block's address) and the gain, fetches
                                          // the voices, mixes, puts the mix out, adds to the statistics
                                          // line, sends its event and waits for the reply
constexpr uint32_t kMixDone = 0x0380;     // after the kick 0: hands the frame count out and stops
constexpr uint32_t kMixVoices = 0x0400;   // the mix: count in r4, gain in r5; checksum in r3, peak in r17
constexpr uint32_t kMixData = 0x1000;
constexpr uint32_t kMixVolumes = 0x1000;  // 8 halfwords, 8.8 fixed point
constexpr uint32_t kMixSamples = 0x1100;  // voice v's samples at kMixSamples + v * kMixVoiceBytes
constexpr uint32_t kMixOut = 0x2000;      // the mixed samples
constexpr uint32_t kMixStatus = 0x2400;   // the reply to the last event, then the frames answered, a quadword each
constexpr uint32_t kMixBlock = 0x2800;    // the frame block, fetched by GET
constexpr uint32_t kMixLine = 0x2880;     // the statistics line, while the SPU holds its reservation
constexpr int kMixVoiceCount = 8;
constexpr uint32_t kMixLength = 128;      // samples per voice
constexpr uint32_t kMixVoiceBytes = 2 * kMixLength;
constexpr uint32_t kMixStopCode = 0x102;  // thread exit
constexpr uint32_t kMixEventPort = 5;     // the SPU port of its frame events
constexpr int kMixThreads = 2;
// Its transfers' tags.
enum MixTag : uint32_t { MT_CODE = 1, MT_BLOCK = 2, MT_VOICES = 3, MT_OUT = 4, MT_LINE = 5 };
// The frame block in guest memory (128 bytes): the voices' DMA list (one element per voice, the
// stalling one with the stall-and-notify flag), then the output slot and the statistics line.
constexpr uint32_t kBlockList = 0;
constexpr uint32_t kBlockRingSlot = 64;
constexpr uint32_t kBlockStatsLine = 68;
constexpr int kStallVoice = 3;
constexpr uint32_t kListStall = 0x80000000;
// The clip routine, an overlay: its code lies in guest memory and the SPU fetches it into its store.
constexpr uint32_t kClipAt = 0x3000;
constexpr uint32_t kClipSize = 32;
constexpr int32_t kClipImage = 42;
constexpr int32_t kClipLimit = 20000;
constexpr uint32_t kMixClipReturn = 0x0488;  // where the mix's call of the clip returns to
constexpr uint32_t kMixCallReturn = 0x0224;  // where the loop's call of the mix returns to
// Guest memory of the SPU work: the clip code (in the image), per SPU a frame block, its voices and
// an output ring; the statistics line every writer shares. The blocks, voices, rings and line are
// the SPUs' work of each pass, which no restore takes back from them: they lie in the scratch the
// rollback state leaves out, with the tallies of what the SPUs were asked to add to the line.
constexpr uint32_t kSpuClipCode = 0x10040000;
constexpr uint32_t kSpuFrameBlocks = 0x10129000;  // 0x100 apart
constexpr uint32_t kSpuVoices = 0x10124000;       // 0x1000 apart
constexpr uint32_t kSpuOutRings = 0x10126000;     // 0x1000 apart
constexpr uint32_t kSpuRingSlots = 4;
constexpr uint32_t kSpuStatsLine = 0x10128000;
constexpr uint32_t kSpuMixTallies = kSpuStatsLine + 0x100;
enum MixTally : uint32_t { MT_PEAKS = 0, MT_PASSES = 4, MT_WORK = 8 };
// The statistics line: a quadword per total. The SPUs add to all four words of theirs; the PPU
// workers and the main loop write word 0 of their own.
enum StatsQuad : uint32_t { SQ_PEAKS = 0, SQ_SAMPLES = 16, SQ_WORK = 32, SQ_FRAME = 48 };
// Its registers, as the program and its translation both use them.
enum MixReg : int {
    MR_LINK = 0,
    MR_CHECKSUM = 3,
    MR_COUNT = 4,
    MR_GAIN = 5,
    MR_FRAMES = 6,
    MR_EVENT = 7,
    MR_REPLY = 8,
    MR_STATUS_AT = 9,
    MR_BLOCK = 10,
    MR_T1 = 11,
    MR_T2 = 12,
    MR_RING = 13,
    MR_LINE_EA = 14,
    MR_ATOMIC = 15,
    MR_QUAD_LINE = 16,
    MR_PEAK = 17,
    MR_OUT = 20,
    MR_INDEX = 21,
    MR_MAX = 22,
    MR_MIN = 23,
    MR_LOW16 = 24,
    MR_VOLUMES = 25,
    MR_ACC = 26,
    MR_VOICE = 27,
    MR_SAMPLE_AT = 28,
    MR_SAMPLES = 29,
    MR_SAMPLE = 30,
    MR_VOLUME_AT = 31,
    MR_VOLUME = 32,
    MR_TEST = 33,
    MR_OUT_AT = 34,
    MR_QUAD = 35,
    MR_INSERT = 36,
    MR_SCALED = 37,
    MR_LOW = 38,
    MR_CLIP_LINK = 40,
    CR_MAX = 41,
    CR_MIN = 42,
    CR_TEST = 43,
    MR_FLOAT = 44,   // the float headroom step
    MR_HALF = 45,
    MR_TWO = 46,
    ML_TOTAL = 47,   // the interpreted copy's own: its checksum, its list and what is left of it
    ML_LIST_EA = 48,
    ML_LEFT = 49,
    ML_LIST_AT = 50,
};
// The float headroom step after the clip: through single precision by powers of two, so exact.
constexpr uint32_t kHeadroomDown = 0x3F000000;  // 0.5
constexpr uint32_t kHeadroomUp = 0x40000000;    // 2.0

// The mixer's interpreted copy: the same program with a driver of its own at kMixListStart, where no
// function is registered; it lies on the disc and is not known by its fingerprint. r3 and r4 name a
// list of frame block addresses and its length; the block carries its gain. Each block is mixed into
// a second ring and added to the statistics line; then it throws one event (the block count, the sum
// of the checksums) and exits with that sum.
constexpr const char* kSpuInterpMixerPath = "/dev_bdvd/PS3_GAME/USRDIR/spu/mixer_list.elf";
constexpr const char* kSpuInterpMixerFile = "spu/mixer_list.elf";  // under USRDIR
constexpr uint32_t kMixListStart = 0x0800;
constexpr uint32_t kMixList = 0x2900;     // the list, fetched by GET
constexpr uint32_t kMixListMax = 4;       // addresses: one quadword
constexpr uint32_t kBlockGain = 72;       // the frame block's gain, for the interpreted copy
constexpr uint32_t kThrowEvent = 0x40;    // on the port byte: an event that waits for no reply
// Its guest memory: the second ring (one slot per ring slot of the first), its frame blocks, the
// list, the path it is opened by and its voices.
constexpr uint32_t kSpuInterpRing = 0x10047000;
constexpr uint32_t kSpuInterpBlocks = 0x10047400;  // 0x100 apart
constexpr uint32_t kSpuInterpList = 0x10047800;
constexpr uint32_t kSpuInterpPathAt = 0x10047900;
constexpr uint32_t kSpuInterpVoices = 0x10048000;  // 0x1000 apart

// The voice-table builder: an SPU program the game library registers only as a workload (image id 0).
// It takes one word from its inbound mailbox and fills kTableEntries quadwords from kTableOut, each
// with the word plus kTableStep times its index.
constexpr uint32_t kSpuTableElf = 0x10020000;
constexpr uint32_t kTableStart = 0x0600;  // no translated function lives here, so it runs as a workload
constexpr uint32_t kTableOut = 0x1800;
constexpr uint32_t kTableEntries = 8;
constexpr uint32_t kTableStep = 0x111;
constexpr uint32_t kTableStopCode = 0x102;
enum TableReg : int { TR_VALUE = 3, TR_AT = 4, TR_LEFT = 5 };

// The raw SPU's program: takes a word from its inbound mailbox, hands it back with bit 31 set through
// its interrupt mailbox, and stops.
constexpr uint32_t kSpuRawElf = 0x10030000;
constexpr int32_t kSpuRawImage = 41;
constexpr uint32_t kRawStart = 0x0400;
constexpr uint32_t kRawStopCode = 0x2A;
enum RawReg : int { RR_WORD = 3, RR_OUT = 4 };
constexpr uint32_t kSpuElfRoom = 0x10000;  // each program's room in the data segment

// SPURS: an instance of two SPUs ("Lantern", exit if no work) with two workloads over policy modules
// in the image ("lifted", registered by the fingerprint of exactly the bytes the kernel copies, and
// "plain", interpreted), and a taskset of two tasks (task 0 registered by its ELF's fingerprint,
// task 1 interpreted) with an event flag. No program here takes an image id the runtime treats
// specially (2, 3, 22, 23). The runtime's SPURS kernel moves all of it at its own pace, which no
// restore rewinds: it lies in the scratch the rollback state leaves out.
constexpr uint32_t kSpursInstance = 0x10130000;      // 4 KB
constexpr uint32_t kSpursAttribute = 0x10131000;     // 512 bytes
constexpr uint32_t kSpursWorkloadAttr = 0x10131200;  // 512 bytes
constexpr uint32_t kSpursTaskset = 0x10132000;       // 0x1900 bytes
constexpr uint32_t kSpursEventFlag = 0x10133C00;     // 128 bytes
// 128-byte lines that the modules and tasks change by lock-line commands or DMA.
constexpr uint32_t kSpursLines = 0x10134000;
enum SpursLine : uint32_t {
    SL_LIFTED_TURN = 0,  // word 0: the lifted module's turns
    SL_PLAIN_TURN = 1,   // word 0: the plain module's turns
    SL_FRAME = 2,        // {quit, a, b}: the frame's values, written by the main loop
    SL_SUM0 = 3,         // {a + b}, then at +16 {turns of task 0}: task 0's answer
    SL_SUM1 = 4,         // {the sum of task 0's answers}, then at +16 {task 1's failed checks}
};
constexpr uint32_t spurs_line(SpursLine l) { return kSpursLines + 128 * l; }
constexpr uint32_t kSpursWords = 0x10134400;
// The sync library's job queue: the runtime's SPURS kernel numbers its jobs by the loop's pass, so
// it lies in the scratch too.
constexpr uint32_t kSyncJobs = 0x10135000;
enum SyncJobSlot : uint32_t { SJ_JOB_ATTRIBUTE = 0x00, SJ_JOB_QUEUE = 0x40, SJ_JOB_ID = 0x50 };
enum SpursTitleWord : uint32_t {
    SPW_WID_LIFTED = 0,
    SPW_WID_PLAIN = 1,
    SPW_TASK0 = 2,
    SPW_TASK1 = 3,
    SPW_PATTERN = 4,      // the event-flag wait's pattern (a halfword)
    SPW_HOOK_CALLS = 5,   // shutdown-completion hook calls with the right arguments
    SPW_HOOK_BAD = 6,     // ... with any other
    SPW_EXIT = 7,         // a join's exit code
    SPW_OLD = 8,          // an out word of the library
    SPW_NAME = 12,        // 4 words of text
    SPW_PRIORITIES = 16,  // 2 words: one priority byte per SPU
    SPW_ARG0 = 20,        // 4 words: task 0's argument
    SPW_ARG1 = 24,        // 4 words: task 1's argument
    SPW_TURNS = 28,       // turns each module took, as the loop saw them (2 words)
};
constexpr uint32_t kSpursLiftedModule = 0x10068000;
constexpr uint32_t kSpursPlainModule = 0x1006A000;
constexpr uint32_t kSpursTask0Elf = 0x1006C000;
constexpr uint32_t kSpursTask1Elf = 0x1006E000;
constexpr uint32_t kSpursTask2Elf = 0x10070000;  // the jobs' queue task (title/game/queue_task.cpp)
constexpr uint32_t kSpursProgramRoom = 0x2000;
constexpr int32_t kSpursModuleImage = 43;
constexpr int32_t kSpursTaskImage = 44;
constexpr uint32_t kSpursTaskCode = 0x4000;           // the tasks' code in their local stores
constexpr uint32_t kSpursModuleScratchLifted = 0x3000;  // each module's line buffer in local store
constexpr uint32_t kSpursModuleScratchPlain = 0x3100;
constexpr uint32_t kSpursHookArgument = 0x4C414E54;   // "LANT"
constexpr uint32_t kSpursWaitUs = 2000000;            // a frame's wait for the module turns: 120 frames
// Task 0's bit among the signal bits of its taskset (task 1 is the next).
constexpr uint32_t kSpursTask1SignalBit = 0x40000000;
// SPURS jobs: a job chain [JOB hit, JOBLIST of 8 particle jobs, GUARD, CALL sub, END], sub = [JOB
// loader, RET], walked once a frame; an lv2 event queue attached to the instance (port 17) takes
// its completion events; a lock-free and a simple queue take an entry a frame. The jobs PUT their
// results into the fighter pool.
constexpr uint32_t kJobsArea = 0x12000000;
enum JobsSlot : uint32_t {
    JS_CHAIN = 0x0000,       // the guest job-chain object
    JS_GUARD = 0x0080,       // the guard word (128-aligned: a GUARD command keeps the top 25 bits)
    JS_PORT = 0x0100,        // the port byte of the attach
    JS_QUEUE_ID = 0x0104,    // the lv2 event queue
    JS_KIND = 0x0108,        // the hit job's kind half-word
    JS_TASK_ID = 0x010C,     // the queue task's id
    JS_TASK_EXIT = 0x0110,   // its join's exit code
    JS_TASK_ARG = 0x0120,    // 4 words: its argument
    JS_COMMANDS = 0x0200,    // the chain
    JS_SUB = 0x0300,         // the called list
    JS_LIST = 0x0400,        // the job list's descriptor
    JS_DESCS = 0x1000,       // 256 bytes per job: hit, loader, then the 8 particles
    JS_INPUTS = 0x2000,      // 16 bytes per job: {frame, index, a, b}
    JS_BINARIES = 0x4000,    // 0x100 bytes of code per kind: hit, particle, loader
    JS_ROUTINE = 0x5000,     // the untranslated routine the loader fetches
    JS_LF_QUEUE = 0x6000,    // 128 bytes
    JS_LF_BUFFER = 0x6100,   // 4 entries of 16 bytes
    JS_QUEUE = 0x6200,       // 128 bytes
    JS_QUEUE_BUFFER = 0x6300,
    JS_ENTRY = 0x6400,
    JS_TASK_LINE = 0x6480,   // the queue task's tally: {lock-free entries, simple entries, bad entries}
};
constexpr uint32_t jobs_at(JobsSlot s) { return kJobsArea + s; }
// In the fighter pool: 16 bytes per job, {frame, index, value, kind mark}.
constexpr uint32_t kJobsResults = kFighterPool + 0x8000;
constexpr uint32_t kJobsPerWalk = 10, kJobsListed = 8, kJobsEvents = 12;
constexpr uint32_t kJobsBinaryBytes = 0x100, kJobsDescBytes = 256, kJobsInputBytes = 16;
constexpr int32_t kJobsImage = 45;
constexpr uint32_t kJobsRoutineLs = 0x15000;   // where the loader puts the routine: loaded at run time
constexpr uint32_t kJobsLoaderReturn = 0x0100; // the loader's code after its call
constexpr uint32_t kJobsMailbox = 0xB0000000;  // the hit job's mailbox word, with the frame
constexpr uint32_t kJobsQueueDepth = 4, kJobsEntryBytes = 16;
// The queues' consumer: a third task of the taskset (registered), popping both queues with its own
// lock-line commands and parking as their waiter when they are empty. Its id is the taskset's next.
constexpr uint32_t kJobsQueueTaskId = 2;
constexpr uint32_t kJobsQueueQuit = 0x51554954;  // "QUIT": the last lock-free entry's mark
constexpr uint32_t kJobsEntryMark = 0x454E5452;  // "ENTR": every frame's entries, {frame, mark, 3 x frame}
// The fighters the pads move, P1 on port 0 and P2 on port 1: a record each.
constexpr uint32_t kPadFighters[2] = {0x10090030, 0x10090900};
enum PadFighterField : uint32_t {
    PF_HP = 4,
    PF_X = 16,            // a float, the left edge in pixels
    PF_HELD = 20,         // buttons of the last pad record that had data
    PF_Y = 24,            // a float, the height above the floor in pixels
    PF_STRIKE_HELD = 28,  // frames CROSS has been held
    PF_RUMBLE_LEFT = 32,  // frames the fighter's pad still rumbles
    PF_LSTICK_X = 36,     // its left stick's X
    PF_GUARD = 40,        // 1 while the fighter guards
    PF_RISE = 44,         // a float, pixels a frame the fighter rises (falls below 0)
    PF_CLOCK_NOISE = 48,  // "nondet": a host clock reading, the proof that a check can fail
    PF_ROUNDS = 0xA1,     // a byte, rounds won
    // Beyond the hashed part, the words the hooks read (kept by title/game/title_versus.cpp):
    PF_FIGHTER_WORD = 0x4C,  // the model picked on the select screen
    PF_MOVE = 0xD4,          // the current move record; its +0x14 is the command list being evaluated
    PF_STATE = 0x158,        // a byte (top bit: open to a command) and a signed be16 (> 0: standing)
    PF_HEALTH = 0x6BC,       // the health the hooks see and refill, then the full health
    PF_FULL_HEALTH = 0x6C0,
    PF_INPUT = 0x6D6,        // a be16: the buttons held, digital1 in the low byte
};
constexpr uint32_t kPadFighterRecordBytes = 0xA4;
constexpr uint32_t kPadFighterStartX[2] = {320, 832};
constexpr uint32_t kPadFighterWidth = 128;
constexpr uint32_t kPadFighterHp = 1000;
constexpr uint32_t kPadStageRight = 1152;    // the largest x
constexpr uint32_t kPadFighterStep = 4;      // pixels a frame
constexpr uint32_t kPadFighterGapMin = 32;   // never closer than this
constexpr uint32_t kPadStickDeadZone = 64;   // the stick counts further off centre than this
constexpr uint32_t kPadStrikeEvery = 30;     // frames between strikes while CROSS is held
constexpr uint32_t kPadStrikeReach = 48;     // a strike hits across this gap or less
constexpr uint32_t kPadStrikeDamage = 50;
constexpr uint32_t kPadRumbleFrames = 10;
constexpr uint8_t kPadRumbleSmall = 1, kPadRumbleLarge = 160;
// The fight over the pad fighters: best of three rounds of 30 s at most, each after an intro.
constexpr uint32_t kFightPhase = 0x1008F070;     // intro phases below 13, then the fight
constexpr uint32_t kFightGameType = 0x1008EBAC;  // a word: the kind of match
constexpr uint32_t kFightDecided = 0x1008EBD5;   // a byte, 0 until the match is over, then 1 P1 won, 2 P2 won
constexpr uint32_t kFightWinner = 0x1008EBD6;    // a byte, 0 P1, 1 P2 (0 before the end)
constexpr uint32_t kFightRoundFrames = 0x1008F074;  // frames of the round so far
constexpr uint32_t kFightRound = 0x1008F078;        // the round, from 1
constexpr uint32_t kFightOverFrame = 0x1008F07C;    // the frame the match ended in
constexpr uint32_t kFightSparks = 0x10114000;       // scratch: one hit spark a strike, never state
constexpr uint32_t kFightSparkSlots = 64;           // 16 bytes each, {frame, striker, x, y}
// The round clock's events taken by the last poll: how many depends on the time, so scratch too.
constexpr uint32_t kRoundClockCount = 0x10116000;
constexpr uint32_t kFightGameTypeVersus = 4;
constexpr uint32_t kFightPhaseIntroEnd = 12, kFightPhaseFight = 17, kFightPhaseOver = 21;
constexpr uint32_t kFightIntroFramesPerPhase = 4;
constexpr uint32_t kFightRoundFramesMax = 1800;  // 30 s at 60 frames a second
constexpr uint32_t kFightRoundsToWin = 2;
constexpr uint32_t kFightGuardDamage = 10;     // a strike into a guard that holds
constexpr uint32_t kFightGuardBreakOdds = 4;   // one strike in so many breaks a guard
constexpr float kFightHitRise = 6.0f, kFightGravity = 1.0f;
// "dirty=N": a kernel block whose pages from kFightDirtyFrom on (heap state above the FIFO) are
// rewritten every frame; its address in kFightDirtyBlock.
constexpr uint32_t kFightDirtyBlock = 0x1008F080;
constexpr uint32_t kFightDirtyBlockSize = 0x800000;
constexpr uint32_t kFightDirtyFrom = 0x40500000;
constexpr uint32_t kFightDirtyPageMax = 1024;
// The versus flow at the reference edition's addresses (title/game/title_versus.cpp): the mode
// manager, the select screen with its boss cell and shop, the round state with the pause after a
// round, the camera set at every round start and the two seed functions. The functions the hooks
// detour have entries of their own (title/game/detour_entries.S) and are called directly.
enum VersusFunction : uint32_t {
    FN_SEED_A = 0x00066784,          // r3 seed
    FN_CAMERA_SET_MODE = 0x00080F10, // r3 the camera mode, kept in the camera record as given
    FN_CAMERA_SETUP = 0x000816D4,    // the record at kCameraPointer gets the aspect video out reports
    FN_COLOUR_PRICE = 0x001522C8,    // r3 character, r4 costume, r5 item, r6 second item: the price
    FN_PART_PRICE = 0x00152918,
    FN_PART_BOUGHT = 0x0029E754,     // r3 side, r4 costume, r5 item: 1 when bought
    FN_COLOUR_BOUGHT = 0x0029E7F4,   // r3 side, r4 costume, r5 item, r6 colour
    FN_UNLOCK_CHECK = 0x002A732C,    // r3 the check's id: 1 unlocked, 0 locked, from the save's byte
    FN_SEED_B = 0x0036921C,
};
// The select screen's calls come from inside the scene update (their link register).
constexpr uint32_t kVersusCaller = FN_SCENE_UPDATE + 0x18;
// The mode manager: the first word of its class's value from 0x10050000 on.
constexpr uint32_t kModeManagerVtable = 0x10050054;
constexpr uint32_t kModeManager = 0x10108000;
constexpr uint32_t kModeCurrent = 88, kModeNext = 92;
enum GameMode : uint32_t { GM_TITLE = 1, GM_FIGHT = 4, GM_SELECT = 6, GM_NO_CHANGE = 14 };
constexpr uint32_t kSelectFrames = 60;
// The select screen's state block: per player its cell, model and state byte.
constexpr uint32_t kSelectBlock = 0x10093F58;
constexpr uint32_t kSelectCell[2] = {0, 120}, kSelectModel[2] = {12, 132}, kSelectState[2] = {32, 152};
constexpr uint32_t kSelectCells = 5, kSelectBossCell = 4;  // the last cell is the boss's
constexpr uint32_t kSelectModelBase = 0x100;
// The save's unlock byte in memory: in the hashed data, clear of the sound words the state leaves out.
constexpr uint32_t kSaveUnlockByte = 0x106849AA;
static_assert(kSaveUnlockByte >= kAudioFifo + kAudioFifoEntries * kAudioFifoStride || kSaveUnlockByte < kAudioWords);
constexpr uint32_t kUnlockIdStages = 0x10, kUnlockIdBoss = 0x20;
// The round state: the intro, a round fought, the pause after a round (START or 120 frames end it).
constexpr uint32_t kRoundState = 0x1009322C;
enum RoundState : uint32_t { RS_INTRO = 1, RS_INTRO_LATE = 2, RS_FIGHT = 5, RS_AFTER = 8 };
constexpr uint32_t kFightPhaseIntroLate = 7;
constexpr uint32_t kRoundPauseFrames = 120;
constexpr uint16_t kPadWordStart = 0x0800;  // START in a pad ring's word (digital1 high)
// The camera: the word that holds the current camera record's address, in the code segment's
// constants, and the record with its aspect (a be32 float) and mode.
constexpr uint32_t kCameraPointer = 0x0046984C;
constexpr uint32_t kCameraRecord = 0x10108100;
constexpr uint32_t kCameraAspect = 0x1E4, kCameraMode = 0x1E8;
constexpr uint32_t kAspectBits43 = 0x3FAAAAAB, kAspectBits169 = 0x3FE38E39;
// The game's seed word, which the hooks write beside the seed functions' calls: the scene's LCG
// word, which the sound library's ambient task steps.
constexpr uint32_t kSeedWord = 0x1008F0C4;
// The two fighters as the hooks' throw-break rule names them: 0x10 into each record.
constexpr uint32_t kCommandFighterOffset = 0x10;
// The "menus" flow (title/game/title_menus.cpp): the title waits for the start-game call, the
// select screen moves its records by the pads on the 3 x 12 grid, the stage screen waits for
// CROSS, the fight keeps the rounds, life and stage words, and START after the decision goes back
// to select. The mode manager's mode object names its class through its type record.
enum MenusFunction : uint32_t {
    FN_START_GAME = 0x0004E9DC,   // r3, r4: (4, 3) VS, (10, 1) practice; r2 the game's TOC
    FN_MODE_REQUEST = 0x0025DA54, // r3 mode: 6 leaves a fight for select, 1 goes to the title
    FN_AUTOSAVE_THREAD = 0x00014180, // r3 milliseconds: "savedata_autosave" sleeps them, then ends
};
constexpr uint32_t kOpdAutosaveThread = kEntryOpd + 0x5C0;
// The game's asynchronous file reader, as the title's stage pack loads through it: busy word (+8),
// queue head (+20) on a node of its pool.
constexpr uint32_t kReader = 0x1009FE28, kReaderBusy = 8, kReaderHead = 20, kReaderPool = 0x1009FF68;
// The persistent run (title/game/title_control.cpp): "ctl" plays the launcher's side of the control
// channel in /dev_hdd0/ctl (reads state.json, writes cmd.json); "stuck=select" parks the select
// screen's loader on the reader's semaphore (+0), busy and without a completion token.
constexpr uint32_t kReaderSemaphore = 0;
enum ControlFunction : uint32_t {
    FN_READER_WAIT = 0x00014C00, // r3 the semaphore: waits on it for good
};
constexpr uint32_t kOpdReaderWait = kEntryOpd + 0x7C0;
// The reader as the fight uses it (title/game/title_reader.cpp, "reader"): the id of its completion
// semaphore (+4), its thread, and its bookkeeping in the sound library's scratch, which a restore
// never rewinds; the tokens the fight took are state.
constexpr uint32_t kReaderCompletion = 4;
enum ReaderFunction : uint32_t {
    FN_READER_THREAD = 0x00014C40, // serves the fight's requests until asked to stop
};
constexpr uint32_t kOpdReaderThread = kEntryOpd + 0x7C8;
constexpr uint32_t kReaderTokensTaken = 0x1008F084; // u32
constexpr uint32_t kReaderRequestEvery = 30, kReaderTakeAfter = 4; // frames of a round
constexpr uint32_t kReaderStack = 0x10000, kReaderPriority = 1000;
constexpr uint32_t kControlArea = 0x13680000;
enum ControlSlot : uint32_t {
    CS_WORDS = 0x000,  // ControlWord
    CS_OUT = 0x080,    // descriptors and 64-bit counts: 8 bytes each
    CS_THREAD = 0x0C0, // the waiting thread's creation record {entry, 0}, then its id (8 bytes)
    CS_NAME = 0x0E0,   // its name
    CS_PATHS = 0x100,  // three path texts, 0x80 apart
    CS_STATE = 0x400,  // state.json as read, kControlStateBytes
    CS_CMD = 0x800,    // cmd.json being written
};
constexpr uint32_t kControlStateBytes = 0x3FF, kControlCmdBytes = 0x400;
enum ControlWord : uint32_t {
    CW_ON = 0,        // "ctl"
    CW_STUCK = 1,     // "stuck=select"
    CW_STEP = 2,      // the next command of the script
    CW_SAW = 3,       // the script's step saw the state it waits through
    CW_WAITER = 4,    // the waiting thread runs
    CW_PRACTICE = 5,  // "ctl=practice": the launcher asks for practice alone and leaves it running
};
constexpr uint32_t kStagePackFrames = 20; // title frames the stage pack's load takes
constexpr uint32_t kModeObjectWord = 108, kModeRequestParameter = 100;
constexpr uint32_t kRoundsToWin = 0x1008EBD4;                // a byte, 1..5 in a menus run
constexpr uint32_t kLifeWords[2] = {0x1008EBF4, 0x1008EBF8}; // health in percent at the fight's start
constexpr uint32_t kStageWord = 0x1008F088;
constexpr uint32_t kGameTypePractice = 10;
constexpr uint32_t kGameClock = 0x106D4D88;    // a be64: frames since boot
constexpr uint32_t kHudBlockWord = 0x0046ECD0; // the VS custom data block; the HUD from +264
constexpr uint32_t kHudPlayerBytes = 500, kHudRank = 284, kHudBanner = 308, kHudBannerUnits = 20;
constexpr uint32_t kMenusWords = 0x10109000;
enum MenusWord : uint32_t {
    MW_ON = 0,
    MW_PAD = 1,       // 2 words: each port's pad word of the last frame
    MW_BUTTON = 3,    // 2 words: the face button each player chose with
    MW_OBJECT = 5,    // which of the two select objects is current
    MW_BUILDING = 6,  // frames left of a select screen being built (phase 2)
    MW_ENTRY_TOC = 7, // the TOC the last start-game call came with
    MW_STARTS = 8,    // start-game calls
    MW_ANNOUNCE = 9,  // the fight's line is due once its first round is under way
    MW_AUTOSAVE_MS = 10, // "autosave=MS": the autosave thread's time, 0 none
    MW_TITLE_FRAMES = 11, // frames on the title screen
    MW_THREAD = 12,    // 2 words: the autosave thread's creation record {entry, 0}, then its id (8 bytes)
    MW_THREAD_NAME = 16, // the thread's name, 20 bytes
};
constexpr uint32_t kModeObjects = 0x10109400; // four objects of 16 bytes: title, select (two), fight
constexpr uint32_t kModeVtables = 0x10109500; // their vtables, a type record word before each
constexpr uint32_t kModeTypes = 0x10109600;   // type records {0, name}
constexpr uint32_t kModeNames = 0x10109700;   // class names, 32 bytes each
constexpr uint32_t kMenuGridWidth = 12, kMenuRowZeroLocked = 10;
constexpr uint32_t kMenuRecordChoosing = 3, kMenuRecordCostume = 9, kMenuRecordDone = 13;
constexpr uint32_t kMenuSelectPhase = 3, kMenuBuildPhase = 2, kMenuStagePhase = 4;
// The flow's own words, the shop's items and the fighters' move records with their command lists.
constexpr uint32_t kVersusWords = 0x10108400;
enum VersusWord : uint32_t {
    VW_ON = 0,           // "versus": the title and select screens, the pause after each round
    VW_SAVE_BYTE = 1,    // the save's unlock byte as the run found it
    VW_SEEDS = 2,        // seed function calls, and those with the game's TOC
    VW_SEEDS_TOC = 3,
    VW_SEED_A = 4,       // what each was given last
    VW_SEED_B = 5,
    VW_LAST_TOC = 6,
    VW_LAST_PHASE = 7,   // the phase word after the last scene update
    VW_PAUSE = 8,        // frames into the pause after a round, 0 outside one
    VW_CAMERA_SAID = 9,  // the camera's line is printed once
    VW_HEALTH = 10,      // per fighter: the health last put in its block word
    VW_BOSS_OPEN = 12,   // the unlock check's answer for the boss cell
};
constexpr uint32_t kMoveRecords = 0x10108800;  // per fighter 0x20 bytes
constexpr uint32_t kMoveCommandList = 0x14;
constexpr uint32_t kCommandLists = 0x10108900; // per fighter kCommandListBytes
constexpr uint32_t kCommandListBytes = 0x80;
constexpr uint32_t kCommandEntryBytes = 24;
enum CommandEntryField : uint32_t { CE_KIND = 0, CE_START = 0x10, CE_END = 0x12 };
constexpr uint16_t kCommandTimed = 0x0000, kCommandEnd = 0x8000;

// What the rollback tools reach (title/game/title_tools.cpp): the game's file functions that its
// stage loading calls, the shadow-box fit, the player pointers with their pose blocks and buffers,
// the shadow box and the projection block.
enum ToolsFunction : uint32_t {
    FN_INFLATE = 0x000671E4,    // r3 destination, r4 packed size, r5 size, r6 source: 1 when unpacked
    FN_SHADOW_FIT = 0x0015A3A0, // r3 the shadow box: its extent fitted to both poses
    FN_FILE_CLOSE = 0x003C5420, // r3 fd
    FN_FILE_READ = 0x003C5460,  // r3 fd, r4 buffer, r5 size, r6 the be64 count
    FN_FILE_OPEN = 0x003C54A0,  // r3 path, r4 flags, r5 the fd
    FN_FILE_SEEK = 0x003C5500,  // r3 fd, r4 offset, r5 whence, r6 the be64 position
};
constexpr uint32_t kPosePlayers = 0x10091AB0;  // two player pointers, clear of the camera record
constexpr uint32_t kPoseBlockAt = 0x8A4;       // player + this: its pose block, beyond the hashed part
constexpr uint32_t kPoseBlocks = 0x10100000;   // 0x100 bytes each: +0x10 current, +0x14 previous buffer
constexpr uint32_t kPoseBlockBytes = 0x100, kPoseCurrent = 0x10, kPosePrevious = 0x14;
constexpr uint32_t kPoseBuffers = 0x10101000;  // a page each: P1's two, then P2's
constexpr uint32_t kPoseBufferBytes = 0xF30;
constexpr uint32_t kPosePoints[6] = {0x100, 0x220, 0x4F0, 0x730, 0xA00, 0xC40}; // float triples
constexpr uint32_t kShadowBox = 0x10105000;    // eye +0x50, target +0x60, direction +0x70, extent +0x80
constexpr uint32_t kShadowEye = 0x50, kShadowTarget = 0x60, kShadowDirection = 0x70, kShadowExtent = 0x80;
constexpr uint32_t kProjectionBlock = 0x10627500, kProjectionWords = 44;

// Guest memory of the input libraries' records.
constexpr uint32_t kInputArea = 0x10091000;
enum InputSlot : uint32_t {
    IN_PAD_DATA = 0x000,   // two pad records of 132 bytes
    IN_PAD_INFO2 = 0x200,
    IN_PAD_CAPS = 0x300,
    IN_ACT_PARAM = 0x400,
    IN_KB_DATA = 0x500,
    IN_KEY2CHAR = 0x600,   // the handle, the character, the count
    IN_MOUSE_DATA = 0x700,
    IN_GEM_ATTR = 0x800,
    IN_GEM_INFO = 0x900,
    IN_CAMERA_INFO = 0xA00,
    IN_CAMERA_READ = 0xB00, // the frame number, the bytes
};

// The content, dialog and save-data flow: its own functions, descriptors and guest words, clear of
// the other flows' blocks (the library scratch blocks at 0x024E0000 and 0x02520000 stay free).
enum SaveFunction : uint32_t {
    FN_SYSUTIL_EVENT = 0x00012000,
    FN_DIALOG_ANSWER = 0x00012080,
    FN_SAVE_STAT = 0x00012100,
    FN_SAVE_FILE = 0x00012180,
    FN_LOAD_STAT = 0x00012200,
    FN_LOAD_FILE = 0x00012280,
};
constexpr uint32_t kOpdSysutilEvent = kEntryOpd + 0x400;
constexpr uint32_t kOpdDialogAnswer = kEntryOpd + 0x408;
constexpr uint32_t kOpdSaveStat = kEntryOpd + 0x410;
constexpr uint32_t kOpdSaveFile = kEntryOpd + 0x418;
constexpr uint32_t kOpdLoadStat = kEntryOpd + 0x420;
constexpr uint32_t kOpdLoadFile = kEntryOpd + 0x428;
struct SaveOpd {
    uint32_t opd, code;
};
constexpr SaveOpd kSaveOpds[] = {{kOpdSysutilEvent, FN_SYSUTIL_EVENT}, {kOpdDialogAnswer, FN_DIALOG_ANSWER},
                                 {kOpdSaveStat, FN_SAVE_STAT},         {kOpdSaveFile, FN_SAVE_FILE},
                                 {kOpdLoadStat, FN_LOAD_STAT},         {kOpdLoadFile, FN_LOAD_FILE}};
constexpr uint32_t kSaveArea = 0x1004C000; // 16 KB, SaveSlot offsets
enum SaveSlot : uint32_t {
    SV_WORDS = 0x0000,    // SaveWord words
    SV_SET_BUF = 0x0100,  // the save calls' buffer settings, 64 bytes
    SV_PARAMS = 0x0200,   // the save's new parameters, 1,552 bytes
    SV_RECORD = 0x0900,   // RECORD.DAT as written: magic, run
    SV_LOADED = 0x0910,   // ... as read back
    SV_PREVIOUS = 0x0920, // ... as the save found it
    SV_OUT = 0x0A00,      // out-values of the boot's calls, 0x200 bytes
    SV_TEXT = 0x1000,     // texts the calls take, 0x100 apart
    SV_ICON = 0x2000,     // ICON0.PNG from the disc, up to 8 KB
};
enum SaveWord : uint32_t {
    SW_ANSWER = 0, // the dialog's answer
    SW_ANSWERED = 1,
    SW_EVENTS = 2,    // system events the slot 0 callback took
    SW_IS_NEW = 3,    // what the save's funcStat found
    SW_FILE_STEP = 4, // funcFile calls of the running save or load
    SW_ICON_BYTES = 5,
    SW_LOADED_BYTES = 6,
    SW_RESC = 7,   // flip=resc: flips go through cellResc
    SW_DELETE = 8, // delete: the saves are deleted at the end
};
constexpr const char* kIconPath = "/dev_bdvd/PS3_GAME/ICON0.PNG";
constexpr const char* kRecordSave = "NPQZ70412-REC";
// A 4 x 4 PNG: the save's icon, which the disc carries.
constexpr uint8_t kIconPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49,
                                0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x06,
                                0x00, 0x00, 0x00, 0xA9, 0xF1, 0x9E, 0x7E, 0x00, 0x00, 0x00, 0x12, 0x49, 0x44,
                                0x41, 0x54, 0x78, 0x9C, 0x63, 0x38, 0x51, 0xA1, 0xF1, 0x1F, 0x19, 0x33, 0x90,
                                0x2E, 0x00, 0x00, 0x18, 0xC7, 0x26, 0x71, 0x37, 0xC6, 0x1E, 0x5A, 0x00, 0x00,
                                0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The NP lobby: its handlers, their descriptors and its guest words, clear of the other blocks.
enum NpFunction : uint32_t {
    FN_NP_GUI_HANDLER = 0x00014000,
    FN_NP_CTX_HANDLER = 0x00014080,
};
constexpr uint32_t kOpdNpGuiHandler = kEntryOpd + 0x480;
constexpr uint32_t kOpdNpCtxHandler = kEntryOpd + 0x488;
// The trophy set's status callback and its descriptor.
enum TrophyFunction : uint32_t {
    FN_TROPHY_STATUS = 0x00014100,
};
constexpr uint32_t kOpdTrophyStatus = kEntryOpd + 0x490;
// The intro movie (options "movie", "movie=black"): a movie file and its sums on the disc, played
// through cellPamf, cellDmux, cellVdec and cellAdec: a feeding thread hands the decoders its AUs
// while each frame takes the next picture and draws it; what is left when the loop ends is taken
// after it. Its callbacks only count, into words of its area.
constexpr const char* kMoviePath = "/dev_bdvd/PS3_GAME/USRDIR/movie/intro.pam";
constexpr const char* kMovieSumPath = "/dev_bdvd/PS3_GAME/USRDIR/movie/intro.sum";
enum MovieFunction : uint32_t {
    FN_MOVIE_DMUX = 0x00014800, // r3 handle, r4 message
    FN_MOVIE_ES = 0x00014880,   // r3 demultiplexer, r4 ES, r5 message, r6 the ES's number
    FN_MOVIE_VDEC = 0x00014900, // r3 handle, r4 message type
    FN_MOVIE_SAIL = 0x00014980, // option stubs: r3 its argument, r4 the event word, r5 the event's argument
    FN_MOVIE_FEED = 0x00014A00, // the feeding thread
};
constexpr uint32_t kOpdMovieDmux = kEntryOpd + 0x700;
constexpr uint32_t kOpdMovieEs = kEntryOpd + 0x708;
constexpr uint32_t kOpdMovieVdec = kEntryOpd + 0x710;
constexpr uint32_t kOpdMovieSail = kEntryOpd + 0x718;
constexpr uint32_t kOpdMovieFeed = kEntryOpd + 0x720;
constexpr uint32_t kGcmMovieVertices = 0x34000;                 // in the main memory mapping: one quad
constexpr uint32_t kGcmMovieTextures[2] = {0xB00000, 0xB40000}; // local: pictures by turns, ARGB
static_assert(kGcmMovieTextures[1] + (kGcmMovieTextures[1] - kGcmMovieTextures[0]) <= kGcmPostSurfaceOffset);
static_assert(kGcmMovieVertices + 0x40 <= kGcmPostVertices);
constexpr uint32_t kMoviePlaceX = 480, kMoviePlaceY = 272;      // the picture's corner on screen
constexpr uint32_t kMovieArea = 0x13800000;
constexpr uint32_t kMovieAreaBytes = 0x800000;
constexpr uint32_t kNpArea = 0x10610000; // 16 KB, NpSlot offsets
enum NpSlot : uint32_t {
    NP_WORDS = 0x0000,    // NpWord words
    NP_OUT = 0x0100,      // out-values of the calls, 0x100 bytes
    NP_COMM_ID = 0x0200,  // the communication id record, 12 bytes
    NP_TEXT = 0x0300,     // texts the calls take, 0x100 apart
    NP_RESULT = 0x1000,   // the quick match's result, 4 KB
    NP_RANKS = 0x2000,    // ranking records, 10 x 128 bytes
    NP_NEWS = 0x3000,     // the news body, 4 KB
};
enum NpWord : uint32_t {
    NPW_GUI_EVENTS = 0,   // GUI events the handler took
    NPW_GUI_SEQUENCE = 1, // their numbers, a hex digit each, first in the highest
    NPW_GUI_ERROR = 2,    // the error of the last event other than 8 and 9
    NPW_CTX_EVENTS = 3,   // context events the handler took
    NPW_NEWS_PORT = 4,    // news=PORT
};

// The sound library: its code range, play, tick and ten commands; the game's allocator, which it
// takes its voice blocks from; the ambient task its tick runs, which steps the scene's LCG word.
enum SoundFunction : uint32_t {
    FN_SOUND_PLAY = 0x000AC594,        // r3 group, r4 id, r5 channel, r6 flags, r7 position, r8 out word
    FN_SOUND_TICK = 0x0032819C,        // once a frame on the main thread
    FN_SOUND_STOP_GROUP = 0x00328CC4,  // r3 group
    FN_SOUND_STOP_HANDLE = 0x00328D68, // r3 handle
    FN_SOUND_STATUS = 0x00326C34,      // r3 handle: 1 while it plays
    FN_SOUND_STREAM_OPEN = 0x003349B0, // r3 stream, r4 position
    FN_SOUND_STREAM_SEEK = 0x00334628, // r3 stream, r4 position
    FN_SOUND_STREAM_CLOSE = 0x0033465C,
    FN_SOUND_BANK_SET = 0x003271DC,    // r3 bank, r4 value
    FN_SOUND_BANK_LOAD = 0x00329158,
    FN_SOUND_BANK_FREE = 0x00331E20,
    FN_SOUND_BANK_TOUCH = 0x003270E0,
    FN_AMBIENT_TASK = 0x000A9140,
    FN_LCG_STEP = 0x000E859C,          // r3 the LCG word's address; the new value in r3
    FN_GAME_MALLOC = 0x003AB2C8,       // r3 size; the block in r3 (0 when none)
    FN_GAME_FREE = 0x003AAA40,         // r3 block
};
constexpr uint32_t kSoundCodeStart = 0x00326000, kSoundCodeEnd = 0x0034B000;
// The return address the library's own calls of malloc and free carry: inside its code.
constexpr uint32_t kSoundAllocSite = 0x00328240;
// Return addresses of the draw pass's effect draws, one per site.
constexpr uint32_t kEffectDrawSites[3] = {0x0002E34C, 0x000302D0, 0x00030500};
constexpr uint32_t kEffectDrawsMax = 5;
constexpr uint32_t kKeyreadDrawSite = 0x00013240;     // the main loop's pad step draws once a frame
constexpr uint32_t kGuardBreakDrawSite = 0x00010C50;  // inside the scene update: the fight's own stream  // a frame draws 1..5 effect randoms, by its sparks
// The library's bookkeeping, in scratch a restore never rewinds (it keeps playing through one).
constexpr uint32_t kSoundWords = 0x10122000;
static_assert(kSoundWords >= kAudioFifo + kAudioFifoEntries * kAudioFifoStride);
// The library's own thread: {entry descriptor, TLS}, its id, its name and its exit status.
constexpr uint32_t kSoundThreadParams = kSoundWords + 0x100, kSoundThreadId = kSoundWords + 0x110,
                   kSoundThreadName = kSoundWords + 0x120, kSoundThreadStatus = kSoundWords + 0x130;
constexpr uint32_t FN_SOUND_THREAD = 0x00328300;  // inside the library's code
constexpr uint32_t kOpdSoundThread = kEntryOpd + 0x590;
constexpr uint32_t kSoundThreadWakeUs = 2000, kSoundThreadStack = 0x10000, kSoundThreadPriority = 1000;
// The reader's scratch words, after the sound library's thread.
constexpr uint32_t kReaderWords = kSoundWords + 0x200;
static_assert(kReaderWords >= kSoundThreadStatus + 8);
enum ReaderWord : uint32_t {
    RW_REQUEST = 0, // the semaphore the fight posts a request on
    RW_DONE = 1,    // the one the reader posts when it served one
    RW_STOP = 2,
    RW_READS = 3,   // requests served
    RW_MISSING = 4, // takes that found no token
    RW_OUT = 5,     // a created object's id
    RW_PARAMS = 6,  // {entry descriptor, TLS}
    RW_ID = 8,      // a doubleword
    RW_NAME = 10,   // 4 words of text
    RW_STATUS = 14, // a doubleword
};
enum SoundWord : uint32_t {
    SW_HEAD = 0,        // the first voice block, 0 when none
    SW_VOICES = 1,      // voices in the list
    SW_STARTED = 2,     // sounds started
    SW_NEXT_HANDLE = 3,
    SW_DAMAGED = 4,     // 1 once a tick found the list not as the library left it
    SW_TICKS = 5,
    SW_THREAD_BLOCKS = 6, // blocks the library's own thread took and gave back
    SW_AMBIENCE = 7,    // the ambient task's last pick
    SW_LAST_EVENT = 8,
    SW_LAST_HANDLE = 9, // the out word of the last hit sound
    SW_EFFECTS = 10,    // the draw pass's effect draws, summed
    SW_STOP = 11,       // ends the library's thread
};
// A voice block: {magic, next, handle, group, id, channel, frames left}.
constexpr uint32_t kVoiceMagic = 0x564F4943; // "VOIC"
enum VoiceField : uint32_t { VF_MAGIC = 0, VF_NEXT = 4, VF_HANDLE = 8, VF_GROUP = 12, VF_ID = 16, VF_CHANNEL = 20,
                             VF_LEFT = 24 };
constexpr uint32_t kVoiceBytes = 32, kVoiceFrames = 20, kSoundThreadBlock = 256;
constexpr int32_t kHitSoundGroup = 2, kHitSoundChannel = -1, kRoundSoundGroup = 3;
// The game's allocator: blocks of 256 bytes in the state, its bump and free-list words at its start.
constexpr uint32_t kGameHeap = 0x45000000, kGameHeapSize = 0x100000, kGameHeapBlock = 256;
enum GameHeapWord : uint32_t { GH_BUMP = 0, GH_FREE = 4, GH_FIRST_BLOCK = 64 };

// The draw passes and the fight's direct calls: two passes reached by indirect calls (the main
// thread's and a worker's) and six effect functions the fight calls directly every frame, each
// drawing from the thread's generator at kFightCallDrawAt into it. The scene update rolls the game's
// rand() once a frame into a checksum word; with drawrand=1 the main pass draws from it too.
enum DrawFunction : uint32_t {
    FN_DRAW_PASS_MAIN = 0x00387324,
    FN_DRAW_PASS_WORKER = 0x00392498,
    FN_FIGHT_CALL_A = 0x0031F778,
    FN_FIGHT_CALL_B = 0x002AAD50,
    FN_FIGHT_CALL_C = 0x001549D4,
    FN_FIGHT_CALL_D = 0x00154898,
    FN_FIGHT_CALL_E = 0x000A25A8,
    FN_FIGHT_CALL_F = 0x0035D894,
};
constexpr uint32_t kFightCallDrawAt = 0x18;
constexpr uint32_t kGameRandState = 0x1074F218, kGameRandStateBytes = 0x10C;
constexpr uint32_t kFightRandChecksum = 0x1074F330; // u32
constexpr uint32_t kDrawRandOption = 0x1074F334;    // u32: the main pass draws (drawrand=1)
// u32 each: main, worker. Scratch, as the passes' other output: a re-simulated frame's cut skips them.
constexpr uint32_t kDrawPassRuns = 0x10168600;
static_assert(kDrawPassRuns >= kDiagTextBuffer + kTextBufferSize + 4);
// The frame's TUS answer (40 bytes): the main pass makes the call, once a displayed frame, so its
// answer lies in scratch too.
constexpr uint32_t kTusFrameOut = 0x10168800;

// The costumes' scratch: paths, the descriptor words and a copy buffer of the pack's install
// (the pack's rows themselves are title/image/costume_data.h's).
constexpr uint32_t kCostumeScratch = 0x10077800, kCostumeScratchBytes = 0x1400;
constexpr uint32_t kCostumeCopyPiece = 0x1000;


// The training stage ("practice", title/game/title_practice.cpp): game type 10 from start-game
// (10, 1). Its fighters are the pad fighters' records laid out as the game's are in practice;
// the game's own words for practice sit where the reference edition keeps them.
constexpr uint32_t kPracticeFightRuns = 0x1008F083;  // a byte: 1 while the fight runs
constexpr uint32_t kPracticeDummyAction[3] = {0x1008EFF0, 0x1008EC60, 0x1008EC64};  // the byte at +3
constexpr uint32_t kPracticeDummyActionByte = 3;
constexpr uint32_t kPracticeOptions1 = 0x1008EBF0, kPracticeOptions1Bytes = 144;
constexpr uint32_t kPracticeOptions2 = 0x1008EFE0, kPracticeOptions2Bytes = 48;
constexpr uint32_t kPracticeCharacterChain = 0x0046EE20;  // -> p, p + 4 -> q, be16 at q + 0x40
constexpr uint32_t kPracticeLoaderA = 0x10742880, kPracticeLoaderASem = 0x50;       // its semaphore's id
constexpr uint32_t kPracticeLoaderB = 0x1074BE80, kPracticeLoaderBPending = 0xA8;  // be64, 0 when done
constexpr uint32_t kPracticeLoaderSems[2] = {8, 10};  // the ids its two loader threads park on
static_assert(kPracticeLoaderB + kPracticeLoaderBPending + 8 <= kDataEnd);
// The stage's own words (PracticeWord), the pad script's path and the file as read.
constexpr uint32_t kPracticeWords = 0x10752000;
enum PracticeWord : uint32_t {
    PW_ON = 0,         // "practice"
    PW_STAGE = 1,      // the fighters are set up for this fight
    PW_PAD = 2,        // 2 words: each port's ring word of the last frame
    PW_PAUSE = 4,      // the stage's own pause menu is up
    PW_FRAMES = 5,     // frames of the fight since its set-up
    PW_HIT_ONCE = 6,   // the dummy has been hit (its "block after the first hit")
    PW_LOADERS = 7,    // the loader threads run
    PW_THREADS = 8,    // 2 x {entry descriptor, 0}, then 2 be64 ids
    PW_SEM_OUT = 16,   // semaphore ids as created
    PW_SCRIPT_ON = 24, // a pad script was given
    PW_LOADER_SEMS = 25, // 2 words: the semaphores the loader threads park on
};
constexpr uint32_t kPracticeScriptPath = kPracticeWords + 0x200, kPracticeScriptPathBytes = 0x100;
constexpr uint32_t kPracticeScriptText = kPracticeWords + 0x1000, kPracticeScriptBytes = 0x3000;
static_assert(kPracticeScriptText + kPracticeScriptBytes <= kDataEnd);
// Offsets in a practice fighter record, and the stage's numbers.
enum PracticeFighterField : uint32_t {
    PRF_X_AT = 0x10, PRF_HEIGHT_AT = 0x14, PRF_Z_AT = 0x18, PRF_SECOND_AT = 0x24, PRF_HEADING_AT = 0x30,
    PRF_SECOND_ANGLE_AT = 0x84, PRF_CLASS_AT = 0x15C, PRF_MOVE_AT = 0x168, PRF_SIDE_AT = 0x1D2,
    PRF_NEW_MOVE_AT = 0x20C, PRF_ACTIVE_AT = 0x215, PRF_ACT_A_AT = 0x21F, PRF_ACT_B_AT = 0x220,
    PRF_READY_AT = 0x223, PRF_MOVE_RECORD_AT = PF_MOVE, PRF_MOVE_FRAME_AT = 0x600, PRF_STUN_AT = 0x604,
    PRF_CONTACT_AT = 0x608,
    PRF_HEALTH_AT = 0x6BC, PRF_INPUT_AT = 0x6D6, PRF_BLOCKS_AT = 0x700, PRF_HIPS_AT = 0x734,
};
constexpr uint32_t kPracticeBlocks = 3, kPracticeBlockStride = 0x40, kPracticeBlockVectors = 3,
                   kPracticeVectorStride = 0x10, kPracticeBlockPoint = 0x30, kPracticePairZ = 8;
static_assert(PRF_HIPS_AT + 4 <= kPadFighters[1] - kPadFighters[0]);
constexpr float kPracticeWall = 1800.0f, kPracticeStartX = 60.0f, kPracticeStep = 3.0f, kPracticeGap = 40.0f;
constexpr float kPracticeReach = 150.0f, kPracticeHips = 100.0f, kPracticeSecondReach = 30.0f;
constexpr uint32_t kPracticeMoveNeutral = 0x80010000, kPracticeMoveJab = 0x82000000,
                   kPracticeMoveHit = 0x83000000, kPracticeMoveBlock = 0x84000000;
constexpr uint32_t kPracticeClassJab = 1, kPracticeClassHit = 0x10001, kPracticeClassBlock = 0;
constexpr uint32_t kPracticeJabStartup = 10, kPracticeJabActive = 2, kPracticeJabRecovery = 12;
// The jab's own frames: on the next one its fighter is free again.
constexpr uint32_t kPracticeJabFrames = kPracticeJabStartup + kPracticeJabActive + kPracticeJabRecovery - 1;
constexpr int32_t kPracticeBlockAdvantage = -2, kPracticeHitAdvantage = 3;
constexpr int32_t kPracticeHealth = 1000, kPracticeJabDamage = 50;
constexpr uint32_t kPracticeLoadFrames = 20; // frames of the fight before the loaders rest
enum PracticeDummyAction : uint8_t { PDA_STAND = 0, PDA_BLOCK = 4, PDA_RESET = 8, PDA_PAD = 10 };
// The stage's move table: one record for each move the fighters show, with its animation's name;
// each fighter's record points at the one it shows. Both fighters are the table's one character.
constexpr uint32_t kPracticeMoveTable = kPracticeWords + 0x400, kPracticeMoveRecordBytes = 0x20;
constexpr uint32_t kPracticeMoveNames = kPracticeWords + 0x600, kPracticeMoveNameBytes = 0x10;
enum PracticeMoveRecordField : uint32_t {
    PMR_NAME = 0, PMR_ANIM = 4, PMR_LENGTH = 6, PMR_HITBOX = 8, PMR_CHAR = 9,
};
enum PracticeMoveRow : uint32_t {
    PMV_STAND, PMV_WALK_FORE, PMV_WALK_BACK, PMV_JAB, PMV_HIT, PMV_GUARD, PMV_COUNT,
};
struct PracticeMoveData {
    const char* name;
    uint16_t anim, length;
    uint8_t hitbox;
};
constexpr PracticeMoveData kPracticeMoveData[PMV_COUNT] = {
    {"sKAM_00", 0, 0, 0},  {"sWALK_00", 1, 0, 0}, {"sWALK_01", 2, 0, 0},
    {"sJab_00", 10, kPracticeJabFrames, 1}, {"sHit_00", 20, 0, 0}, {"sGrd_00", 21, 0, 0}};
constexpr uint8_t kPracticeMoveCharacter = 1;
static_assert(kPracticeScriptPath + kPracticeScriptPathBytes <= kPracticeMoveTable);
static_assert(kPracticeMoveTable + PMV_COUNT * kPracticeMoveRecordBytes <= kPracticeMoveNames);
static_assert(kPracticeMoveNames + PMV_COUNT * kPracticeMoveNameBytes <= kPracticeScriptText);

} // namespace title

// The data files the disc carries in USRDIR/data, and the match record on the hard disk.
constexpr const char* kRosterPath = "/dev_bdvd/PS3_GAME/USRDIR/data/fighters.bin";
constexpr const char* kStagePath = "/dev_bdvd/PS3_GAME/USRDIR/DATA/Stage01.PAK";  // the disc's case differs
constexpr const char* kDataFolder = "/dev_bdvd/PS3_GAME/USRDIR/data";
constexpr const char* kSaveFolder = "/dev_hdd0/game/NPQZ70412/USRDIR/save";
constexpr const char* kModulePath = "/dev_flash/sys/external/libfs.sprx";
// The roster: a magic word, the fighter count, a record per fighter (name, then hp, big-endian) and
// a checksum (the sum of every byte before it).
struct RosterFighter {
    const char* name;
    uint32_t hp;
};
constexpr RosterFighter kRoster[] = {{"Kestrel", 1000}, {"Morrow", 1000}, {"Vesper", 950}, {"Ashgrove", 1100}};
constexpr uint32_t kRosterCount = sizeof kRoster / sizeof kRoster[0];
constexpr uint32_t kRosterMagic = 0x4C43524F;  // "LCRO"
constexpr uint32_t kRosterNameBytes = 12, kRosterRecordBytes = 16;
constexpr uint32_t kRosterBytes = 8 + kRosterRecordBytes * kRosterCount + 4;
// The stage pack: kStageBytes of a pattern; the title reads a window of it asynchronously.
constexpr uint32_t kStageBytes = 0x6000;
constexpr uint32_t kStageWindow = 0x4000, kStageWindowBytes = 0x800;
constexpr uint8_t stage_byte(uint32_t i) { return static_cast<uint8_t>(i * 7 + 3); }
// The match record: a magic word and the number of runs it has seen.
constexpr uint32_t kSaveMagic = 0x4C435356;  // "LCSV"
constexpr uint32_t kSaveBytes = 8;
// Guest memory of the file steps: below the reference edition's mapped data (0x10050054 and up),
// above the interpreted mixer's voices.
constexpr uint32_t kFileArea = 0x1004C000;
constexpr uint32_t kFileAreaBytes = 0x3800;
static_assert(kFileArea >= title::kSpuInterpVoices + 4 * 0x1000 && kFileArea + kFileAreaBytes <= 0x10050054);

// The image decoders' steps: the stage texture as a PNG file on the disc, and their records.
constexpr const char* kStagePngName = "stage.png";
constexpr const char* kStagePngPath = "/dev_bdvd/PS3_GAME/USRDIR/data/stage.png";
constexpr const char* kSmallJpegName = "small.jpg";
constexpr const char* kSmallJpegPath = "/dev_bdvd/PS3_GAME/USRDIR/data/small.jpg";
constexpr uint32_t kSmallJpegSide = 16;
constexpr const char* kSmallGifName = "small.gif";
constexpr const char* kSmallGifPath = "/dev_bdvd/PS3_GAME/USRDIR/data/small.gif";
constexpr const char* kFontName = "lantern.ttf";
constexpr const char* kFontPath = "/dev_bdvd/PS3_GAME/USRDIR/data/lantern.ttf";
constexpr const char* kSystemFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr uint32_t kMediaArea = 0x104A0000;
constexpr uint32_t kMediaAreaBytes = 0x10000;

// The jingle (options "jingle", "jingle_rollback"): an ATRAC3plus file on the disc, alone and at
// kJingleBankOffset inside a sound bank, played in memory, streamed and through cellAdec.
constexpr const char* kJingleName = "jingle.at3";
constexpr const char* kJinglePath = "/dev_bdvd/PS3_GAME/USRDIR/sound/jingle.at3";
constexpr const char* kJingleBankName = "bank.pak";
constexpr const char* kJingleBankPath = "/dev_bdvd/PS3_GAME/USRDIR/sound/bank.pak";
constexpr uint32_t kJingleBankOffset = 0x10000;
constexpr uint32_t kJingleFrames = 48, kJingleBlockAlign = 384, kJingleChannels = 2;
constexpr int32_t kJingleLoopBegin = 16, kJingleLoopEnd = 32, kJingleBrokenFrame = 40;
// Guest memory of the jingle: handles, words, PCM, the file, the stream's ring, AUs, cellAdec's
// work memory.
constexpr uint32_t kJingleArea = 0x13400000;
constexpr uint32_t kJingleAreaBytes = 0x140000;
