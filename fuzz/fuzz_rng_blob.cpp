// Saved random-stream bytes of any shape (checkpoints come from files): a load either refuses them
// and leaves the streams as they were, or takes them whole, so that saving again gives them back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_require.h"
#include "rollback/rng_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto s = std::make_unique<RngStreams>();
    rb_rng_reset(*s);
    // The mode the input claims half of the time, so that the checks behind the mode run.
    uint32_t mode = size > 4 ? data[4] & 3 : 0;
    s->wanted = mode & RB_RNG_MODE_WANTED;
    s->active = mode & RB_RNG_MODE_ACTIVE;
    rb_rng_pin(*s, 0x5EED);
    std::vector<uint8_t> before, after;
    rb_rng_save(*s, before);
    RngBlobVerdict checked = rb_rng_load(*s, data, size, false);
    RngBlobVerdict loaded = rb_rng_load(*s, data, size, true);
    require(checked == loaded);
    rb_rng_save(*s, after);
    if (loaded != RB_RNG_BLOB_OK) {
        require(after == before);
    } else {
        require(after.size() == size && std::equal(after.begin(), after.end(), data));
    }
    return 0;
}
