// The sound settings' number reader and the test hooks' time lists.
#include <cmath>

#include "media/audio_settings.h"
#include "test_support.h"

namespace {

// Checks how setting texts become numbers and how lists of times are parsed and then used up.
// Unusable numbers fall back to the caller's default, while unusable list entries are skipped. A
// parsed list is consumed in ascending order by the due check.
TEST(AudioSettings, NumbersOutOfBoundsGiveTheDefault) {
    struct Case {
        const char* text;
        int64_t want;
    };
    // Both bounds are inclusive, and a value outside them gives 4000 instead of being clamped. The
    // last text exceeds 64 bits and is refused too.
    for (Case c :
         {Case{nullptr, 4000}, Case{"", 4000}, Case{"0", 0}, Case{"250", 250}, Case{"1000000", 1000000},
          Case{"1000001", 4000}, Case{"-1", 4000}, Case{"x", 4000}, Case{"99999999999999999999", 4000}})
        EXPECT_EQ(audio_setting_number(c.text, 0, 1000000, 4000), c.want) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(audio_setting_seconds("3", 100, 0), 3.0);
    EXPECT_EQ(audio_setting_seconds("nan", 100, 0), 0.0);
    EXPECT_EQ(audio_setting_seconds("-2", 100, 0), 0.0);
    EXPECT_EQ(audio_setting_seconds("1e300", 100, 0), 0.0);
}

TEST(AudioSettings, TimeListsAreReadInOrderAndCapped) {
    struct Case {
        const char* text;
        std::vector<double> want;
    };
    // Other characters act as separators, the result is sorted, and only 16 of the 18 times are
    // kept.
    for (const Case& c : {Case{"4,8", {4, 8}}, Case{"8 4 6", {4, 6, 8}}, Case{"x5y", {5}}, Case{"", {}},
                          Case{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18",
                               {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
                          Case{"inf,nan,2", {2}}, Case{"-1,0.5", {-1, 0.5}}}) {
        AudioTimeList list;
        audio_parse_times(c.text, &list);
        ASSERT_EQ(list.count, c.want.size()) << c.text;
        for (uint32_t i = 0; i < list.count; i++)
            EXPECT_EQ(list.times[i], c.want[i]) << c.text;
    }
}

TEST(AudioSettings, ATimeIsDueOnce) {
    AudioTimeList list;
    audio_parse_times("1,2", &list);
    EXPECT_FALSE(audio_time_due(&list, 0.5));
    EXPECT_EQ(audio_time_pending(&list), 1.0);
    EXPECT_TRUE(audio_time_due(&list, 2.5));
    // Each call uses up one time: at 2.5 both 1 and 2 have passed, so two calls succeed and the
    // third finds the list empty.
    EXPECT_TRUE(audio_time_due(&list, 2.5));
    EXPECT_FALSE(audio_time_due(&list, 2.5));
    EXPECT_LT(audio_time_pending(&list), 0);
}

} // namespace
