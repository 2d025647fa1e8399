/*
 * Takes PluginLoader through three failed loads, then through a plug-in that loads but creates no
 * device for the types asked. One error string serves all calls, so each message check belongs to
 * the call just before it.
 */
#include "plugin_loader.h"

#include <gtest/gtest.h>

namespace qxr::site {
namespace {

TEST(PluginLoaderTest, EachFailureGivesItsMessageAndNoObject) {
    PluginLoader loader;
    std::string error;

    EXPECT_EQ(loader.Load("/nonexistent/libnothing.so", &error), nullptr);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(error.rfind("cannot load plug-in /nonexistent/libnothing.so: ", 0), 0u) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    EXPECT_EQ(loader.Load(SITE_TEST_NO_FACTORY, &error), nullptr);
    EXPECT_EQ(error,
              std::string("plug-in ") + SITE_TEST_NO_FACTORY + " exports no qxr_create_device");

    // A file that is not a shared object at all.
    EXPECT_EQ(loader.Load(__FILE__, &error), nullptr);
    EXPECT_EQ(error.rfind(std::string("cannot load plug-in ") + __FILE__, 0), 0u) << error;

    std::shared_ptr<Plugin> plugin = loader.Load(SITE_TEST_EMPTY_FACTORY, &error);
    ASSERT_NE(plugin, nullptr) << error;
    for (const char* type : {"Rectifier", "throwing", ""}) {
        EXPECT_EQ(PluginLoader::Create(plugin, type, &error), nullptr) << type;
        EXPECT_EQ(error, std::string("plug-in ") + SITE_TEST_EMPTY_FACTORY +
                             " has no device type " + type);
    }
    // The first pointer is still held here, so equality means the second Load returned the same
    // object.
    EXPECT_EQ(loader.Load(SITE_TEST_EMPTY_FACTORY, &error), plugin) << "loaded once per path";
}

}  // namespace
}  // namespace qxr::site
