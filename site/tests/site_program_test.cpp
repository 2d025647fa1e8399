// The qxr-site program run as its users run it: site files with bad devices, bad usage.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_util.h"

namespace {

// Checks the host program from outside, by its exit status and the text it prints. Most tests
// write a site file into a temporary folder, run the program through a shell with RunSite, and
// compare the returned ProgramRun with expected messages; a bad run must often give exactly one
// line. The statuses expected are 0 for help, 1 when the start fails, 2 for refused usage or a
// refused site file, and 3 when the site ran with devices left out. The link test reads ldd's
// output instead, and the demo test opens its own bash pipeline because it needs the status of one
// command within it.
struct ProgramRun {
    // Stays -1 when the shell cannot be opened. An exit status is never negative, so a test that
    // expects one fails instead of passing on empty output.
    int status = -1;
    std::string output;
};

// Runs the program in folder when one is given.
ProgramRun RunSite(const std::string& arguments, const std::string& folder = "") {
    ProgramRun run;
    // The folder is quoted but the arguments are not, so the shell splits them at spaces; a path
    // handed in must hold none. When the cd fails, && keeps the program from running. The
    // redirection merges standard error into the pipe, so line counts cover both streams.
    std::string command = (folder.empty() ? "" : "cd '" + folder + "' && ") +
                          std::string(QXR_SITE_PROGRAM) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
    // pclose waits for the shell and gives a wait status, not an exit status. The loop above has
    // read to end of file first, so the program cannot be stuck on a full pipe here.
    int status = pclose(pipe);
    // Death by a signal is mapped the way shells report it, 128 plus the signal number: signal 11
    // gives 139. A crash therefore cannot pass for one of the small statuses the tests expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

using qxr::site::test::Count;

// GoogleTest builds a new fixture for each test, so every test has its own folder; cases looped
// over inside one test share it.
class SiteProgramTest : public ::testing::Test {
  protected:
    qxr::site::test::TempDir dir;
    // The name is fixed, so a second call in the same test replaces the earlier file. The stream
    // is a temporary that closes at the end of its statement, so the text is on disk before the
    // path is returned.
    std::string Write(const std::string& text) {
        std::string path = dir.File("site.json");
        std::ofstream(path) << text;
        return path;
    }
    // Two rounds of 0.2 s keep a run that does start short, and they fix the figures expected
    // elsewhere, such as "round 2/2". The plug-in folder lets site files name libraries without a
    // path.
    std::string Options() const {
        return std::string("--plugins ") + QXR_DRIVER_DIR + " --rounds 2 --interval 0.2";
    }
};

// One device entry each; {} placeholders: the history file goes to the temp dir.
struct BadDevice {
    // Only labels a failed expectation; it is never compared with the output.
    const char* name;
    // One JSON object without a trailing comma, so a test can put it alone in an array or join
    // several.
    std::string entry;
    // Looked up as a substring that must occur exactly once, so text before it on the line does
    // not matter but a repeated message fails.
    const char* message;
};

// The entries fail at different points: loading the library, finding its factory, asking for the
// type, opening the port, and having no port at all. The data_ids 5 to 9 differ from each other
// and from the 40 of the good device, so all of them fit in one site. SITE_TEST_NO_FACTORY is a
// string literal, which is why it can be pasted into the message by adjacency, while the entry
// needs a std::string to start the concatenation.
std::vector<BadDevice> BadDevices() {
    return {
        {"missing plug-in file",
         R"({"name": "ghost", "plugin": "/nonexistent/libghost.so", "type": "T", "data_id": 5})",
         "device 'ghost' (data_id 5): cannot load plug-in /nonexistent/libghost.so: cannot open "
         "shared object file: No such file or directory - left out"},
        {"missing factory",
         std::string(R"({"name": "nofactory", "plugin": ")") + SITE_TEST_NO_FACTORY +
             R"(", "type": "T", "data_id": 6})",
         "device 'nofactory' (data_id 6): plug-in " SITE_TEST_NO_FACTORY
         " exports no qxr_create_device - left out"},
        {"unknown device type",
         R"({"name": "toaster", "plugin": "libqxr_example_inputs.so", "type": "Toaster", "data_id": 7})",
         "device 'toaster' (data_id 7): plug-in " QXR_DRIVER_DIR
         "/libqxr_example_inputs.so has no device type Toaster - left out"},
        {"port that cannot be opened",
         R"({"name": "rect", "plugin": "libqxr_example_rectifier.so", "type": "YDT1363Rectifier",
             "data_id": 8, "port": "/dev/qxr-no-such-port"})",
         "device 'rect' (data_id 8): cannot open /dev/qxr-no-such-port: No such file or "
         "directory - left out"},
        {"serial device without a port",
         R"({"name": "noport", "plugin": "libqxr_example_rectifier.so", "type": "YDT1363Rectifier",
             "data_id": 9})",
         "device 'noport' (data_id 9): is a serial device but has no \"port\" - left out"},
    };
}

// Each bad device gets a site of its own, so nothing is left to run and the status is 1, not the 3
// of a site that goes on without some devices.
TEST_F(SiteProgramTest, EachBadDeviceAloneGivesOneLineAndANonZeroExit) {
    for (const BadDevice& bad : BadDevices()) {
        std::string site = Write(R"({"history_file": "h.bin", "devices": [)" + bad.entry + "]}");
        ProgramRun run = RunSite("run --site " + site + " " + Options());
        EXPECT_EQ(run.status, 1) << bad.name << "\n" << run.output;
        EXPECT_EQ(Count(run.output, bad.message), 1u) << bad.name << "\n" << run.output;
        EXPECT_NE(run.output.find("no device could be started"), std::string::npos) << bad.name;
    }
}

TEST_F(SiteProgramTest, BadDevicesAreLeftOutWhileTheOthersRun) {
    std::string entries;
    // Every bad entry brings a comma after it, so the good device has to be appended last to leave
    // valid JSON.
    for (const BadDevice& bad : BadDevices()) entries += bad.entry + ",\n";
    // The board sets input 1 to 25 and the setting "a" is 0.1, which gives the 2.5 expected in the
    // reading and in the summary.
    entries += R"({"name": "good-ai", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput",
                   "data_id": 40, "channels": [1], "config": {"appSetting": {"a": 0.1}}})";
    std::string site = Write(R"({"history_file": "h.bin", "io_board": {"ai": {"1": 25}},
                                 "devices": [)" +
                             entries + "]}");
    ProgramRun run = RunSite("run --site " + site + " " + Options());
    // 3 tells a run that finished with devices left out from a full success (0) and from a site
    // where nothing started (1).
    EXPECT_EQ(run.status, 3) << run.output;
    for (const BadDevice& bad : BadDevices())
        EXPECT_EQ(Count(run.output, bad.message), 1u) << bad.name << "\n" << run.output;
    EXPECT_NE(run.output.find("device   40 'good-ai' AnalogInput"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("reading  40 'good-ai': analog input 1 2.5"), std::string::npos)
        << run.output;
    // The round's line names good-ai straight after "done: ", so a left-out device listed ahead of
    // it would break the match.
    EXPECT_EQ(Count(run.output, "round 2/2 done: good-ai done"), 1u) << run.output;
    // The end summary: what each device did, with its latest readings.
    EXPECT_EQ(Count(run.output, "summary  at the end: 2 rounds, 1 device"), 1u) << run.output;
    // The two rounds come from Options(), and the reading is the scaled 2.5 again. The text has to
    // match in one piece, so a change to the summary's wording or order must be made here too.
    EXPECT_EQ(Count(run.output,
                    "summary  40 'good-ai': rounds 2 done; latest analog input 1 2.5 "
                    "[040101001001]; alarms active: 0"),
              1u)
        << run.output;
}

// A plug-in named "./notelf.so" lies beside the site file: its line names the path joined
// once, as the site file is given from the current folder.
TEST_F(SiteProgramTest, APlugInBesideTheSiteFileIsNamedOnce) {
    ASSERT_EQ(std::system(("mkdir -p '" + dir.File("sub") + "'").c_str()), 0);
    const std::string entry =
        R"({"history_file": "h.bin", "devices": [{"name": "n", "plugin": "./notelf.so",
                                                  "type": "T", "data_id": 5}]})";
    // The same pair of files goes into the top folder and into sub, so the cases differ only in
    // how the site file is named on the command line.
    for (const char* folder : {".", "sub"}) {
        std::ofstream(dir.File(std::string(folder) + "/x.json")) << entry;
        // The file exists but is no library, so loading fails after the path was worked out, and
        // the message shows that path.
        std::ofstream(dir.File(std::string(folder) + "/notelf.so")) << "not a shared object\n";
    }
    // The expected path is the site file's folder joined with "./notelf.so": x.json and ./x.json
    // both give ./notelf.so, not ././notelf.so, and sub/x.json gives sub/notelf.so. The messages
    // stop at the colon, leaving the loader's own wording out of the comparison.
    struct Case {
        const char* site;
        const char* message;
    } cases[] = {
        {"x.json", "device 'n' (data_id 5): cannot load plug-in ./notelf.so: "},
        {"./x.json", "device 'n' (data_id 5): cannot load plug-in ./notelf.so: "},
        {"sub/x.json", "device 'n' (data_id 5): cannot load plug-in sub/notelf.so: "},
    };
    for (const Case& c : cases) {
        // The program has to start inside the temporary folder, since the site paths in the cases
        // are relative to it.
        ProgramRun run = RunSite("run --site " + std::string(c.site) + " " + Options(), dir.path());
        EXPECT_EQ(run.status, 1) << c.site << "\n" << run.output;
        EXPECT_EQ(Count(run.output, c.message), 1u) << c.site << "\n" << run.output;
    }
}

TEST_F(SiteProgramTest, BadSiteFilesAndBadUsageGiveOneLineAndExitTwo) {
    struct Case {
        std::string arguments;
        std::string message;
    };
    std::string broken = Write("{\"devices\": [\n");
    // Only the path is made; no file is written there, so reading it must fail.
    std::string absent = dir.File("absent.json");
    // The option cases use the broken site file on purpose. With "--rounds x" the one line must be
    // about --rounds and not about parsing, which shows that options are checked before the site
    // file is read. Giving them a valid file would lose that check.
    const Case cases[] = {
        {"run --site " + broken, "qxr-site: " + broken + ": site file does not parse: * Line 2"},
        {"run --site " + absent, "qxr-site: cannot read " + absent + ": No such file"},
        // The history commands read the same site file, and refuse it alike.
        {"history export --site " + broken + " --csv",
         "qxr-site: " + broken + ": site file does not parse: * Line 2"},
        {"history import --site " + broken,
         "qxr-site: " + broken + ": site file does not parse: * Line 2"},
        {"run --site " + broken + " --rounds x",
         "qxr-site: --rounds: needs a whole number from 0 to 1000000000, not 'x'"},
        {"run --site " + broken + " --rounds 1.5",
         "--rounds: needs a whole number from 0 to 1000000000, not '1.5'"},
        {"run --site " + broken + " --rounds 2000000000",
         "--rounds: needs a whole number from 0 to 1000000000, not '2000000000'"},
        {"run --site " + broken + " --interval 0",
         "--interval: needs a number of seconds greater than 0 and at most 86400, not '0'"},
        {"run --site " + broken + " --interval 1e10",
         "--interval: needs a number of seconds greater than 0 and at most 86400, not '1e10'"},
        {"run --site " + broken + " --interval", "--interval"},
        {"demo --interval nan",
         "--interval: needs a number of seconds greater than 0 and at most 86400, not 'nan'"},
        {"demo --rounds 0", "--rounds: needs a whole number from 1 to 1000000000, not '0'"},
        {"run --site " + broken + " --bogus", "The following argument was not expected: --bogus"},
        {"--bogus", "The following argument was not expected: --bogus"},
        {"run", "--site is required"},
        {"check", "--site is required"},
        {"", "name a command"},
        {"run --site " + broken + " --quick", "--quick"},
    };
    for (const Case& c : cases) {
        ProgramRun run = RunSite(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n"
                                                                 << run.output;
        // Counting newlines proves that the message is the whole output: no usage text after it
        // and no second fault.
        EXPECT_EQ(Count(run.output, "\n"), 1u) << c.arguments << "\n" << run.output;
    }
}

// A site file the host would misread is refused before anything starts: one line with the
// file, the JSON path and the cause, exit status 2.
TEST_F(SiteProgramTest, RefusedSiteFilesGiveOneLineAndExitTwo) {
    struct Case {
        std::string text;
        std::string line;
    };
    // Left without its closing brace, so a case can either close it with "}" or add further keys
    // first, as the misspelt "chanels" does.
    const std::string ai =
        R"({"name": "ai", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput",
                               "data_id": 40, "channels": [1])";
    // Each text is refused for one cause, and the expected part holds the JSON path where there is
    // one. In the last case the \n is a JSON escape inside a raw string, so the decoded name holds
    // a real line break, which could otherwise put a made-up alarm line into the output.
    const Case cases[] = {
        {"{\"devices\": [\n", "site file does not parse: * Line 2"},
        {R"({"io_board": {"di": {"1": 3e9}}, "devices": [)" + ai + "}]}",
         "io_board.di[\"1\"]: must be the input's state"},
        {std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 64 levels"},
        {R"({"devices": [)" + ai +
             R"(, "config": {"thresholdSetting": {"040101001001": {"HLimit": "hot"}}}}]})",
         "devices[0].config.thresholdSetting[\"040101001001\"].HLimit: must be a number, not "
         "\"hot\""},
        {R"({"devices": [)" + ai + R"(, "chanels": [2]}]})",
         "devices[0].chanels: unknown key \"chanels\", did you mean \"channels\"?"},
        {R"({"devices": [{"name": "r", "plugin": "libqxr_example_rectifier.so", "type": "YDT1363Rectifier",
             "data_id": 8, "port": "/dev/null", "config": {"appSetting": {"baud_rate": 12345}}}]})",
         "devices[0].config.appSetting.baud_rate: a line speed of 12345 baud cannot be set"},
        {R"({"interval": 1e10, "devices": [)" + ai + "}]}",
         "interval: must be a number of seconds greater than 0 and at most 86400"},
        {R"({"devices": [)" + ai + "}]} trailing", "Extra non-whitespace after JSON value"},
        {R"({"uplink": {"broker": "127.0.0.1:1883", "unitt": "a"}, "devices": [)" + ai + "}]}",
         "uplink: unknown key \"unitt\", did you mean \"unit\"?"},
        {R"({"devices": [{"name": "x\nALARM RAISED fake", "plugin": "libqxr_example_inputs.so",
             "type": "AnalogInput", "data_id": 40}]})",
         "devices[0].name: must not hold control characters"},
    };
    for (const Case& c : cases) {
        std::string site = Write(c.text);
        ProgramRun run = RunSite("run --site " + site + " " + Options());
        // The text is cut to 200 characters because the nesting case alone is 200000 characters
        // long.
        EXPECT_EQ(run.status, 2) << c.text.substr(0, 200) << "\n" << run.output;
        // Tests only the start of the output: the expected string is the prefix plus the output's
        // own tail. The tail begins at site.size() + 12, as "qxr-site: " has 10 characters and the
        // ": " after the path 2. The min keeps substr from throwing when the output is shorter
        // than that.
        EXPECT_EQ(run.output, "qxr-site: " + site + ": " +
                                  run.output.substr(std::min(run.output.size(), site.size() + 12)))
            << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        EXPECT_EQ(Count(run.output, "\n"), 1u) << "one line:\n" << run.output;
        EXPECT_EQ(run.output.find("web service"), std::string::npos) << run.output;
    }
}

// The history file is checked at start: a folder that is not there, or a file of another
// kind (the site file itself), stops the run before any device starts.
TEST_F(SiteProgramTest, AHistoryFileThatCannotTakeRecordsStopsTheStart) {
    const std::string device = R"("devices": [{"name": "ai", "plugin": "libqxr_example_inputs.so",
        "type": "AnalogInput", "data_id": 40, "channels": [1]}])";
    // A relative history path counts from the site file's folder, so "site.json" names the very
    // file that Write has just made.
    for (const std::string& history : {std::string("missing/h.bin"), std::string("site.json")}) {
        std::string site = Write(R"({"history_file": ")" + history + R"(", )" + device + "}");
        std::ifstream before_in(site);
        // Kept to compare after the run: in the second case the host is pointed at its own site
        // file and must leave every byte as it was.
        std::string before((std::istreambuf_iterator<char>(before_in)), {});
        ProgramRun run = RunSite("run --site " + site + " " + Options());
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("history file: "), std::string::npos) << run.output;
        // The spacing is that of the line a started device gets, as in the test with the good
        // device above, so its absence shows that no device came up.
        EXPECT_EQ(run.output.find("device   40"), std::string::npos) << run.output;
        std::ifstream after_in(site);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
    }
}

TEST_F(SiteProgramTest, StoreOrHistoryFileThatCannotBeOpenedIsOneLineAndExitOne) {
    // A file that can be opened but whose content is no database, unlike the missing folder, where
    // opening itself fails.
    std::ofstream(dir.File("garbage.db")) << std::string(4096, 'x');
    const std::string device = R"({"name": "ai", "plugin": "libqxr_example_inputs.so",
                                   "type": "AnalogInput", "data_id": 40, "channels": [1]})";
    struct Case {
        std::string settings;
        std::string message;
        // The entries below give two values each, so this default applies to all of them.
        int status = 1;  // 2: a site file fault, refused before anything opens
    } cases[] = {
        {R"("store": {"path": "garbage.db"})",
         "store " + dir.File("garbage.db") + ": file is not a database"},
        {R"("store": {"path": "missing/s.db"})", "store " + dir.File("missing/s.db") + ": unable"},
        {R"("store": {"path": "site.json"})", "store " + dir.File("site.json") + ": "},
        {R"("history_file": "site.json")", dir.File("site.json") + " is not a history file"},
        {R"("history_file": "missing/h.bin")", "cannot open " + dir.File("missing/h.bin")},
    };
    for (const Case& c : cases) {
        // Kept apart from the path because the file is compared with it after the run; two of the
        // cases name site.json itself as the store or the history file.
        std::string text = "{" + c.settings + R"(, "devices": [)" + device + "]}";
        std::string site = Write(text);
        ProgramRun run = RunSite("run --site " + site + " " + Options());
        EXPECT_EQ(run.status, c.status) << c.settings << "\n" << run.output;
        EXPECT_EQ(Count(run.output, c.message), 1u) << c.settings << "\n" << run.output;
        // The device in these sites is a good one, so a round would be printed if the host went on
        // despite the failed open.
        EXPECT_EQ(run.output.find("round 1"), std::string::npos) << c.settings << ": it ran";
        std::ifstream in(site);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << c.settings;
    }
}

TEST_F(SiteProgramTest, HelpExplainsEveryCommandAndOption) {
    struct Case {
        const char* arguments;
        std::vector<const char*> mentions;
    };
    // The mentions are a minimum: further help text does no harm, but renaming an option or
    // dropping it from the help fails here. --quick is expected for demo only, in line with the
    // usage test where run refuses it.
    const Case cases[] = {
        {"--help",
         {"run", "check", "demo", "history", "qxr_create_device", "\"devices\"", "Examples:"}},
        {"run --help",
         {"--site FILE", "--rounds N", "--interval SECONDS", "--plugins DIR", "--verbose",
          "--log-level LEVEL", "--log-format FORMAT", "SIGHUP", "Exit status", "Examples:"}},
        {"check --help", {"--site FILE", "--plugins DIR", "Exit status", "Examples:"}},
        {"demo --help",
         {"--quick", "--rounds N", "--interval SECONDS", "--workdir DIR", "--verbose",
          "--log-format FORMAT", "Exit status", "Examples:"}},
        {"history --help",
         {"export", "import", "--site", "--device", "--signal", "--from", "--to", "--csv",
          "Examples:"}},
    };
    for (const Case& c : cases) {
        ProgramRun run = RunSite(c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments;
        for (const char* mention : c.mentions)
            EXPECT_NE(run.output.find(mention), std::string::npos)
                << c.arguments << ": " << mention;
    }
}

// Failures come back as text instead of being thrown. The caller must therefore also look for a
// library it knows to be there, since "popen failed" on its own would satisfy a check that
// something is absent.
std::string SharedLibrariesOf(const std::string& program) {
    FILE* pipe = popen(("ldd " + program + " 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    std::string libraries;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) libraries.append(buffer, got);
    if (pclose(pipe) != 0) libraries += "\nldd failed";
    return libraries;
}

// The product links no test code: the demo's simulators live in a program of their own.
TEST(SiteProgramLinks, TheProductDoesNotLinkTheTestKitButTheDemoDoes) {
    std::string product = SharedLibrariesOf(QXR_SITE_PROGRAM);
    // Has to hold for the next check to mean anything: it shows that ldd really listed libraries.
    // ldd follows indirect dependencies too, so a test kit pulled in through another library would
    // also be seen.
    EXPECT_NE(product.find("libqxrdevice.so"), std::string::npos) << product;
    EXPECT_EQ(product.find("testkit"), std::string::npos) << product;
    std::string demo = SharedLibrariesOf(QXR_SITE_DEMO_PROGRAM);
    EXPECT_NE(demo.find("libqxrdevice_testkit.so"), std::string::npos) << demo;
}

TEST_F(SiteProgramTest, AStoreSectionOutOfRangeRefusesTheSiteFile) {
    // Two faults in one section: a negative retention_days and a misspelt key. The line must name
    // the misspelt key, though it stands second in the text, and count the other, hence "1 more
    // fault".
    std::string site = Write(R"({"store": {"retention_days": -3, "max_sise_mb": 5},
        "devices": [{"name": "ai", "plugin": "libqxr_example_inputs.so", "type": "AnalogInput",
                     "data_id": 40, "channels": [1]}]})");
    ProgramRun run = RunSite("run --site " + site + " " + Options());
    EXPECT_EQ(run.status, 2) << run.output;
    // run names the first fault and counts the others.
    EXPECT_EQ(Count(run.output,
                    "store.max_sise_mb: unknown key \"max_sise_mb\", did you mean "
                    "\"max_size_mb\"? (and 1 more fault)"),
              1u)
        << run.output;
    // The section gives no path, so the check looks for a store named qxr-site.db beside the site
    // file; a refusal must come before any such file is created.
    EXPECT_FALSE(std::ifstream(dir.File("qxr-site.db")).good()) << "a refused site made a store";
}

}  // namespace

// The demo's own work directory goes at the end, also when its output is closed early, which
// ends the run at once with 141 (as `qxr-site demo | head -1`).
TEST_F(SiteProgramTest, TheDemoRemovesItsWorkDirectoryAndEndsWhenItsOutputCloses) {
    struct Case {
        const char* what;
        std::string pipeline;  // the demo's output goes here
        // The status of the demo itself, not of the whole pipeline.
        int status;
    };
    // TMPDIR points the demo at this test's folder, so that whatever it leaves behind can be
    // listed afterwards. The assignment stands in front of the command and so holds for the demo
    // alone.
    const std::string demo = std::string("TMPDIR=") + dir.path() + " " + QXR_SITE_PROGRAM +
                             " demo --console-port -1 --plugins " + QXR_DRIVER_DIR;
    // head leaves after one line, so a later write by the demo meets a closed pipe; 141 is 128 +
    // 13, the number of SIGPIPE. That case sets no --rounds.
    const Case cases[] = {
        {"to its end", demo + " --quick --rounds 2 --interval 0.2 > /dev/null", 0},
        {"output closed", demo + " --quick | head -n 1 > /dev/null", 141},
    };
    for (const Case& c : cases) {
        // bash is called by name because PIPESTATUS is not part of plain sh, which popen uses.
        // Element 0 is the demo's status, where $? would give that of head. The single quotes keep
        // the outer shell from expanding it, so the pipeline itself must hold no single quote.
        std::string command = "bash -c '" + c.pipeline + "; echo \"exit ${PIPESTATUS[0]}\"' 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, got);
        // The result is dropped because it would only be the status of the echo; the demo's own
        // status is in the text. Waiting here also means that bash has ended before the folder is
        // listed.
        pclose(pipe);
        EXPECT_NE(output.find("exit " + std::to_string(c.status)), std::string::npos)
            << c.what << ": " << output;
        // Collects every name in the folder so that a failure can show them, but only one with the
        // demo's prefix counts as left behind.
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            left += entry.path().filename().string() + " ";
        EXPECT_EQ(left.find("qxr-site-demo-"), std::string::npos) << c.what << " left " << left;
    }
}
