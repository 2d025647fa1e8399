/*
 * Checks what IoBoard and HostCache return before and after a value is stored. Each test builds
 * its own object and relies on call order, since the first lookups need it empty. A failed cache
 * lookup must leave the caller's variable as it was.
 */
#include "io_board.h"

#include <gtest/gtest.h>

namespace qxr::site {
namespace {

TEST(IoBoardTest, ChannelsTheBoardLacksGiveTheirDocumentedResults) {
    IoBoard board;
    std::vector<std::pair<int, int>> outputs;
    board.on_output = [&](int channel, int value) { outputs.emplace_back(channel, value); };
    EXPECT_EQ(board.ReadDigitalInput(1), -1);
    EXPECT_FLOAT_EQ(board.ReadAnalogInput(1), 0.0f);
    board.SetDigitalInput(1, 1);
    board.SetAnalogInput(2, 23.5f);
    EXPECT_EQ(board.ReadDigitalInput(1), 1);
    EXPECT_FLOAT_EQ(board.ReadAnalogInput(2), 23.5f);
    EXPECT_EQ(board.DigitalOutput(3), -1);
    EXPECT_EQ(board.WriteDigitalOutput(3, 1), 1);
    EXPECT_EQ(board.DigitalOutput(3), 1);
    // One entry: WriteDigitalOutput ran the callback, the two input setters did not.
    EXPECT_EQ(outputs, (std::vector<std::pair<int, int>>{{3, 1}}));
}

TEST(HostCacheTest, TextAndIntegerLookups) {
    HostCache cache;
    std::string text = "untouched";
    int number = -5;
    EXPECT_EQ(cache.GetText("k", text), 0);
    EXPECT_EQ(text, "untouched");
    cache.Save("k", "abc", 3);
    EXPECT_EQ(cache.GetText("k", text), 1);
    EXPECT_EQ(text, "abc");

    struct Case {
        std::string stored;
        int found;
        int value;
    };
    // 9999999999 exceeds a 32-bit int. The last text is split so that the null and the 2 do not
    // merge into one octal escape; its length of 3 keeps both.
    const Case cases[] = {{"42", 1, 42},
                          {"-7", 1, -7},
                          {"42x", 0, -5},
                          {"", 0, -5},
                          {"9999999999", 0, -5},
                          {std::string("4\0"
                                       "2",
                                       3),
                           0, -5}};
    for (const Case& c : cases) {
        // Reset, or "42x" would find the -7 of the case before it.
        number = -5;
        cache.Save("n", c.stored.data(), static_cast<unsigned int>(c.stored.size()));
        EXPECT_EQ(cache.GetInt("n", number), c.found) << c.stored;
        EXPECT_EQ(number, c.value) << c.stored;
    }
}

}  // namespace
}  // namespace qxr::site
