// Screenshots of every page of the installer window on a real X display (Xvfb, the xcb
// platform), in English and in Chinese: a person installs the simulated printer and removes its
// queue again, and saves each page, the scan animation and every message box as PNG files in
// the build folder (tests/installer/screenshots), to be looked at by eye. The test checks that
// every page was saved whole and not blank. The program's bridge takes a port from a block of
// the test's own.
#include "tests/installer/RoadFixture.h"
#include "tests/installer/RoadTestKit.h"
#include "tests/support/BridgePorts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrinterSim.h"
#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSet>

#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace
{

const char kAddress[] = "DC:0D:30:C4:D5:E6";

struct Language
{
    const char* tag;
    const char* lang;
};

class ScreenshotTest : public roadtest::RoadFixture, public ::testing::WithParamInterface<Language>
{};

// Many colours: a page, not an empty or one-colour picture.
int colours(const QImage& image)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            seen.insert(image.pixel(x, y));
    return seen.size();
}

TEST_P(ScreenshotTest, EveryPageOnAnXDisplay)
{
    if (!fs::exists("/usr/bin/xvfb-run"))
        GTEST_SKIP() << "xvfb-run is missing (Debian package xvfb)";
    const Language language = GetParam();
    veltest::BridgePorts ports;
    ASSERT_TRUE(ports.ok()) << ports.error();
    const std::string bt = m_home.dir() + "/bt";
    fs::create_directories(bt);
    ASSERT_TRUE(m_sim.start(veltest::PrinterSim::bluetooth(bt, kAddress, "LV-730QF-D5E6"), simOut(),
                            {"--paired", "yes"}))
        << m_sim.log();

    // The shots of an earlier run in this language go first.
    fs::create_directories(SHOTS_DIR);
    const std::string suffix = std::string("-") + language.tag + ".png";
    for (const auto& old : fs::directory_iterator(SHOTS_DIR)) {
        const std::string name = old.path().filename().string();
        if (name.size() > suffix.size()
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            fs::remove(old.path());
    }
    // xvfb-run starts the display; the program inside it runs in the private root.
    std::vector<std::string> env = programEnv({});
    for (const std::string& entry :
         {"VEL_BT_SIM_DIR=" + bt, std::string("VEL_PERSON_STORY=install-uninstall"),
          std::string("VEL_PERSON_ADDRESS=") + kAddress, std::string("VEL_PERSON_SHOTS=") + SHOTS_DIR,
          std::string("VEL_PERSON_SHOT_TAG=") + language.tag, std::string("QT_QPA_PLATFORM=xcb"),
          std::string("LANG=") + language.lang, ports.setting()})
        env.push_back(entry);
    veltest::ChildProcess person;
    ASSERT_TRUE(roadtest::startPersonOnDisplay(person, m_home, env));
    // The story ends with the installer window hidden; a later start then ends the program.
    auto finished = [&] {
        const size_t removed = person.out().find("person: removed");
        return removed != std::string::npos
               && person.out().find("person: done\n", removed) != std::string::npos;
    };
    while (!finished() && person.out().find("person: FAILED") == std::string::npos && person.pump(200)) {
    }
    const bool done = finished();
    quitProgram();
    const auto end = person.wait();
    EXPECT_EQ(end.exitCode, 0);
    m_sim.stop();
    ASSERT_TRUE(done) << person.out() << person.err();

    const char* const pages[] = {"page-0-pageHome",
                                 "page-1-pagePortSelect",
                                 "page-2-pageBTSelect",
                                 "page-3-pageBTConnect",
                                 "page-4-pageWIFISelect",
                                 "page-5-pageWIFIConnect",
                                 "page-6-pageUninstallSelect",
                                 "page-7-pageUninstallProcess"};
    for (const char* page : pages) {
        const std::string file = std::string(SHOTS_DIR) + "/" + page + "-" + language.tag + ".png";
        SCOPED_TRACE(file);
        QImage image(QString::fromStdString(file));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(815, 539));
        EXPECT_GT(colours(image), 50);
    }
    EXPECT_TRUE(fs::exists(std::string(SHOTS_DIR) + "/scan-" + language.tag + ".png"));
    // The boxes of the road: the driver's two, the uninstall confirmation.
    for (int box = 1; box <= 3; ++box)
        EXPECT_TRUE(
            fs::exists(std::string(SHOTS_DIR) + "/box-" + std::to_string(box) + "-" + language.tag + ".png"))
            << box;
}

INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotTest,
                         ::testing::Values(Language{"en", "C"}, Language{"zh", "zh_CN.UTF-8"}),
                         [](const ::testing::TestParamInfo<Language>& info) {
                             return std::string(info.param.tag);
                         });

} // namespace
