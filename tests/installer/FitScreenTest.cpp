// The installer window and the status window on X screens of several sizes and scales (Xvfb
// with the window manager icewm, whose frames and task bar are real; the xcb platform, as on a
// desktop): each window with its frame lies inside the screen's available geometry, and so do
// all its widgets on every page, none cut off by a parent; on a screen where a window fits, it
// keeps its form's size and fonts exactly. Both windows carry the program's icon for the window
// manager (_NET_WM_ICON). The whole screen is saved as PNG files with the other screenshots
// (tests/installer/screenshots/fit-*.png), to be looked at by eye.
//
// The program runs itself on the display: with VEL_FIT_SHOW set it is the windows' side, which
// starts the window manager, shows the windows and reports what the window manager and Qt made
// of them, one line each; the test reads the report.
#include "installer/VelInstaller.h"
#include "installer/ProxyDlg.h"
#include "installer/WindowFit.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QStackedWidget>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const char kWindowManager[] = "/usr/bin/icewm";
const char kXprop[] = "/usr/bin/xprop";
const QSize kInstallerForm(815, 539);
const QSize kStatusForm(427, 249);

// ---- The windows' side, on the display ----

std::string text(const QRect& r)
{
    return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) + " "
           + std::to_string(r.height());
}

// Asks done() every 50 ms, with the event loop running, until it holds or limitMs have passed.
bool waitFor(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What xprop says of property on the root window (id empty) or on window id.
std::string xprop(const std::string& id, const std::string& property)
{
    std::vector<std::string> argv{kXprop};
    if (id.empty())
        argv.push_back("-root");
    else
        argv.insert(argv.end(), {"-id", id});
    argv.push_back(property);
    const veltest::ChildResult r = veltest::runChild(argv);
    return r.out.substr(0, r.out.find('\n'));
}

// Shown and framed by the window manager, its place settled (the same for a quarter second).
bool showFramed(QWidget* window)
{
    window->show();
    QRect last;
    QElapsedTimer steady;
    steady.start();
    return waitFor(
        [&] {
            const QRect now = window->frameGeometry();
            if (now != last) {
                last = now;
                steady.restart();
            }
            return window->windowHandle() && window->windowHandle()->isExposed()
                   && window->frameGeometry() != window->geometry() && steady.elapsed() >= 250;
        },
        30000);
}

// The window, its frame, its fonts and every widget of the form it shows, in screen coordinates:
// each widget's rectangle and the part of it that its parents leave visible.
void report(const char* name, const std::string& page, QWidget* window)
{
    std::printf("window %s %s frame %s client %s fixed %d %d font %g\n", name, page.c_str(),
                text(window->frameGeometry()).c_str(), text(window->geometry()).c_str(),
                window->minimumWidth(), window->minimumHeight(), window->font().pointSizeF());
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const QString objectName = widget->objectName();
        if (widget->isWindow() || !widget->isVisible() || objectName.isEmpty()
            || objectName.startsWith(QLatin1String("qt_")))
            continue;
        const QRect rect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        QRect visible = rect;
        for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
            visible &= QRect(parent->mapToGlobal(QPoint(0, 0)), parent->size());
        std::printf("widget %s %s %s %s visible %s font %g\n", name, page.c_str(), qPrintable(objectName),
                    text(rect).c_str(), text(visible).c_str(), widget->font().pointSizeF());
    }
}

// Laid out and painted: on the X server before the grab, which comes after on the same
// connection.
void paintNow(QWidget* window)
{
    QCoreApplication::processEvents();
    window->repaint();
    QCoreApplication::processEvents();
}

// The whole screen as the person sees it.
void shoot(const std::string& file)
{
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    std::printf("shot %s %s\n", shot.save(QString::fromStdString(file)) ? "saved" : "not-saved",
                file.c_str());
}

int showWindows(int argc, char** argv)
{
    const char* shotsPrefix = std::getenv("VEL_FIT_SHOTS");
    const std::string shots = shotsPrefix ? shotsPrefix : "";
    // The window manager first, with its task bar in place, so that the screen's available
    // geometry is known when the windows are made, as on a desktop.
    veltest::ChildOptions options;
    options.deadlineMs = 600000;
    veltest::ChildProcess windowManager;
    if (!windowManager.start({kWindowManager}, options)) {
        std::printf("error window manager not started\n");
        return 1;
    }
    auto answers = [](const std::string& property, const std::string& sign) {
        return [=] { return xprop("", property).find(sign) != std::string::npos; };
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(answers("_NET_SUPPORTING_WM_CHECK", "window id")() && answers("_NET_WORKAREA", "=")())) {
        windowManager.pump(100);
        if (std::chrono::steady_clock::now() > until) {
            std::printf("error window manager not up\n");
            return 1;
        }
    }

    // As the program sets up its application.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    std::printf("screen %s available %s ratio %g\n", text(screen->geometry()).c_str(),
                text(screen->availableGeometry()).c_str(), screen->devicePixelRatio());

    int result = 0;
    {
        VelInstaller installer(nullptr);
        ProxyDlg status(nullptr);
        if (!showFramed(&installer)) {
            std::printf("error installer window not framed\n");
            result = 1;
        }
        auto* stack = installer.findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
        for (int page = 0; stack && page < stack->count(); ++page) {
            stack->setCurrentIndex(page);
            paintNow(&installer);
            const std::string tag = "page-" + std::to_string(page);
            report("installer", tag, &installer);
            shoot(shots + "installer-" + tag + ".png");
        }
        std::printf("icon installer %s\n", xprop(std::to_string(installer.winId()), "_NET_WM_ICON").c_str());
        installer.hide();

        status.onAddPrinter(QStringLiteral("LV-730QF_BT_D5E6"), QStringLiteral("LV-730QF"),
                            QStringLiteral("DC:0D:30:C4:D5:E6"), QStringLiteral("127.0.0.1"), 39100, 2);
        status.onAddPrinter(QStringLiteral("LV-850MK_BT_A1B2"), QStringLiteral("LV-850MK"),
                            QStringLiteral("DC:0D:30:C4:A1:B2"), QStringLiteral("127.0.0.1"), 39101, 2);
        status.onPrinterStateChanged(QStringLiteral("LV-730QF_BT_D5E6"), 1);
        if (!showFramed(&status)) {
            std::printf("error status window not framed\n");
            result = 1;
        }
        paintNow(&status);
        report("status", "list", &status);
        shoot(shots + "status.png");
        std::printf("icon status %s\n", xprop(std::to_string(status.winId()), "_NET_WM_ICON").c_str());
        installer.forceQuit();
    }
    windowManager.signal(SIGTERM);
    windowManager.wait();
    std::fflush(stdout);
    return result;
}

// ---- The test's side ----

struct Screen
{
    const char* tag;   // names the screenshots: fit-<tag>-...
    const char* size;  // Xvfb's screen, in pixels
    const char* scale; // QT_SCALE_FACTOR
    bool installerFits;
};

void PrintTo(const Screen& screen, std::ostream* out)
{
    *out << screen.tag;
}

class FitScreenTest : public ::testing::TestWithParam<Screen>
{};

QRect rectAt(std::istringstream& in)
{
    int x = 0, y = 0, w = 0, h = 0;
    in >> x >> y >> w >> h;
    return QRect(x, y, w, h);
}

// Many colours: a picture of windows, not an empty screen.
int colours(const QImage& image)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            seen.insert(image.pixel(x, y));
    return seen.size();
}

TEST_P(FitScreenTest, WindowsWithTheirFramesAndWidgetsInsideTheScreen)
{
    for (const char* tool : {"/usr/bin/xvfb-run", kWindowManager, kXprop})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is missing (Debian packages xvfb, icewm, x11-utils)";
    const Screen screen = GetParam();
    // A home of its own for the window manager, Qt and the font cache, removed afterwards.
    veltest::TempFolder home("velfit");
    ASSERT_FALSE(home.path().empty());
    for (const char* folder : {"config", "cache", "data", "run", "tmp"})
        fs::create_directories(home / folder);
    ::chmod((home / "run").c_str(), 0700);
    const std::string shots = std::string(SHOTS_DIR) + "/fit-" + screen.tag + "-";
    fs::create_directories(SHOTS_DIR);
    for (const auto& old : fs::directory_iterator(SHOTS_DIR))
        if (old.path().filename().string().rfind(std::string("fit-") + screen.tag + "-", 0) == 0)
            fs::remove(old.path());

    veltest::ChildOptions run;
    for (const std::string& entry :
         {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home / "config", "XDG_CACHE_HOME=" + home / "cache",
          "XDG_DATA_HOME=" + home / "data", "XDG_RUNTIME_DIR=" + home / "run", "TMPDIR=" + home / "tmp",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home / "no-session-bus",
          // Nothing here asks a scheduler; none is reached.
          "CUPS_SERVER=" + home / "no-cupsd", std::string("LANG=C"), std::string("LANGUAGE="),
          std::string("LC_ALL="), std::string("LC_MESSAGES="), std::string("QT_QPA_PLATFORM=xcb"),
          std::string("QT_SCALE_FACTOR=") + screen.scale, std::string("VEL_FIT_SHOW=1"),
          "VEL_FIT_SHOTS=" + shots})
        run.env = veltest::withEnv(run.env, entry);
    // The scale is QT_SCALE_FACTOR's alone, over a screen of 96 dpi.
    for (const char* name : {"QT_AUTO_SCREEN_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"})
        run.env = veltest::withoutEnv(run.env, name);
    run.deadlineMs = 240000;
    // As for the other screenshots: each test process searches for a free display from a number
    // of its own, since xvfb-run -a takes the first one without a lock file.
    const std::string firstDisplay = std::to_string(100 + ::getpid() % 5000 * 2);
    const veltest::ChildResult r = veltest::runChild({"/usr/bin/xvfb-run", "-a", "-n", firstDisplay, "-s",
                                                      std::string("-screen 0 ") + screen.size + "x24 -dpi 96",
                                                      fs::read_symlink("/proc/self/exe").string()},
                                                     run);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    QRect available;
    std::map<std::string, QRect> frames, clients;
    std::map<std::string, QSize> fixed;
    std::map<std::string, double> fonts;
    std::map<std::string, std::string> icons;
    int widgets = 0;
    std::vector<std::string> shotFiles;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        std::istringstream in(line);
        std::string kind, word, window, page, name;
        in >> kind;
        if (kind == "screen") {
            rectAt(in);
            in >> word;
            available = rectAt(in);
        } else if (kind == "window") {
            in >> window >> page >> word;
            const QRect frame = rectAt(in);
            in >> word;
            const QRect client = rectAt(in);
            int fixedWidth = 0, fixedHeight = 0;
            in >> word >> fixedWidth >> fixedHeight >> word >> fonts[window];
            frames[window] = frame;
            clients[window] = client;
            fixed[window] = QSize(fixedWidth, fixedHeight);
            // The window's size in points as the X server has it in pixels, at most one point
            // off where a point is not a whole number of pixels.
            EXPECT_LE(std::abs(client.width() - fixedWidth), 1);
            EXPECT_LE(std::abs(client.height() - fixedHeight), 1);
            EXPECT_TRUE(available.contains(frame)) << "frame outside the available geometry";
            EXPECT_TRUE(frame.contains(client));
        } else if (kind == "widget") {
            in >> window >> page >> name;
            const QRect rect = rectAt(in);
            in >> word;
            const QRect visible = rectAt(in);
            EXPECT_EQ(visible, rect) << name << " cut off by a parent";
            EXPECT_TRUE(clients[window].contains(rect)) << name << " outside its window";
            EXPECT_TRUE(available.contains(rect)) << name << " outside the available geometry";
            ++widgets;
        } else if (kind == "icon") {
            in >> window;
            std::getline(in, icons[window]);
        } else if (kind == "shot") {
            in >> word >> name;
            EXPECT_EQ(word, "saved");
            shotFiles.push_back(name);
        }
    }
    ASSERT_FALSE(available.isEmpty()) << r.out << r.err;
    ASSERT_EQ(frames.size(), 2u) << r.out << r.err;
    EXPECT_GT(widgets, 100);

    // A window whose form fits is the form exactly; one that does not is scaled down whole.
    for (const auto& [window, form] : {std::pair<std::string, QSize>{"installer", kInstallerForm},
                                       std::pair<std::string, QSize>{"status", kStatusForm}}) {
        SCOPED_TRACE(window);
        const bool fits = windowfit::fitFactor(form, windowfit::frameAllowance(), available.size()) >= 1.0;
        const double formFont = window == "installer" ? 16 : 14;
        const QSize size = fixed[window];
        if (fits) {
            EXPECT_EQ(size, form);
            EXPECT_EQ(fonts[window], formFont);
        } else {
            EXPECT_LT(size.width(), form.width());
            EXPECT_LT(size.height(), form.height());
            EXPECT_NEAR(double(size.width()) / size.height(), double(form.width()) / form.height(), 0.01);
            EXPECT_NEAR(fonts[window] / formFont, double(size.height()) / form.height(), 0.01);
        }
        EXPECT_NE(icons[window].find("Icon ("), std::string::npos) << icons[window];
    }
    EXPECT_EQ(windowfit::fitFactor(kInstallerForm, windowfit::frameAllowance(), available.size()) >= 1.0,
              screen.installerFits);

    ASSERT_EQ(shotFiles.size(), 9u);
    for (const std::string& file : shotFiles) {
        SCOPED_TRACE(file);
        const QImage image(QString::fromStdString(file));
        ASSERT_FALSE(image.isNull());
        EXPECT_GT(colours(image), 50);
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, FitScreenTest,
                         ::testing::Values(
                             // A laptop of 1366 x 768 pixels at 144 dpi: 910 x 512 points.
                             Screen{"1366x768-150", "1366x768", "1.5", false},
                             // The screen the other screenshots are taken on.
                             Screen{"1280x900-100", "1280x900", "1", true},
                             // 800 x 480 at 200 %: even the status window does not fit.
                             Screen{"800x480-200", "800x480", "2", false}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                             std::string name = info.param.tag;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("VEL_FIT_SHOW"))
        return showWindows(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
