// The fit of a fixed-size window to a small screen (WindowFit), shared by the status window and
// the installer window: the factor a window shrinks by, the scaling of a whole widget tree, and
// windows fitted to the offscreen platform's screen (800 x 600).
#include "installer/WindowFit.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QScreen>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace
{

TEST(WindowFit, FactorByWhichAWindowShrinks)
{
    const QMargins frame(4, 40, 4, 4);
    const struct
    {
        const char* what;
        QSize size, room;
        double factor;
    } cases[] = {
        {"room to spare", {815, 539}, {1280, 900}, 1.0},
        {"exactly the room", {815, 539}, {823, 583}, 1.0},
        {"one pixel short in height", {815, 539}, {823, 582}, 538.0 / 539},
        {"too wide only", {815, 539}, {800, 600}, 792.0 / 815},
        {"1366 x 768 at 150 %", {815, 539}, {910, 512}, 468.0 / 539},
        {"short both ways: the smaller", {815, 539}, {600, 400}, 356.0 / 539},
        {"no room beyond the frame", {815, 539}, {8, 44}, 0.1},
        {"no window", {0, 0}, {800, 600}, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(windowfit::fitFactor(c.size, frame, c.room), c.factor) << c.what;
    EXPECT_EQ(windowfit::frameAllowance(), frame);
}

// A small window of the form's kinds: a layout with a spacer, a fixed button with an icon, a
// label with a font of its own, a frame whose child is placed by geometry, a list with icons
// and a combo box.
struct Tree
{
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QVBoxLayout* layout = new QVBoxLayout(window.get());
    QSpacerItem* spacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    QToolButton* button = new QToolButton(window.get());
    QLabel* heading = new QLabel(QStringLiteral("Heading"), window.get());
    QFrame* frame = new QFrame(window.get());
    QLabel* placed = new QLabel(QStringLiteral("Printer model"), frame);
    QListWidget* list = new QListWidget(window.get());
    QComboBox* combo = new QComboBox(window.get());

    Tree()
    {
        QFont font(QStringLiteral("Cambria"));
        font.setPointSize(16);
        window->setFont(font);
        window->resize(400, 300);
        layout->setContentsMargins(11, 30, 60, 9);
        layout->setSpacing(6);
        layout->addItem(spacer);
        button->setMinimumSize(140, 160);
        button->setMaximumSize(140, 160);
        button->setIcon(QIcon(QStringLiteral(":/Images/bluetooth.png")));
        button->setIconSize(QSize(128, 128));
        layout->addWidget(button);
        font.setPointSize(11);
        heading->setFont(font);
        layout->addWidget(heading);
        frame->setMinimumSize(0, 40);
        frame->setMaximumSize(QWIDGETSIZE_MAX, 40);
        placed->setGeometry(100, 7, 161, 31);
        layout->addWidget(frame);
        list->setIconSize(QSize(72, 72));
        layout->addWidget(list);
        combo->addItems({QStringLiteral("LV-730QF"), QStringLiteral("LV-850MK")});
        layout->addWidget(combo);
    }
};

TEST(WindowFit, ScalesTheWholeWidgetTree)
{
    Tree tree;
    windowfit::scaleWidgets(tree.window.get(), 0.5);

    EXPECT_DOUBLE_EQ(tree.window->font().pointSizeF(), 8);
    EXPECT_EQ(tree.window->font().family(), "Cambria");
    EXPECT_DOUBLE_EQ(tree.heading->font().pointSizeF(), 5.5); // its own font, not the window's halved twice
    EXPECT_DOUBLE_EQ(tree.placed->font().pointSizeF(), 8);    // inherited
    EXPECT_DOUBLE_EQ(tree.combo->font().pointSizeF(), 8);
    EXPECT_EQ(tree.layout->contentsMargins(), QMargins(6, 15, 30, 5)); // 5.5 and 4.5 rounded
    EXPECT_EQ(tree.layout->spacing(), 3);
    EXPECT_EQ(tree.spacer->sizeHint(), QSize(10, 20));
    EXPECT_EQ(tree.spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(tree.button->minimumSize(), QSize(70, 80));
    EXPECT_EQ(tree.button->maximumSize(), QSize(70, 80));
    EXPECT_EQ(tree.button->iconSize(), QSize(64, 64));
    EXPECT_EQ(tree.frame->minimumSize(), QSize(0, 20));
    EXPECT_EQ(tree.frame->maximumSize(), QSize(QWIDGETSIZE_MAX, 20));
    // Its edges scaled: 100..261 across, 7..38 down.
    EXPECT_EQ(tree.placed->geometry(), QRect(50, 4, 81, 15));
    EXPECT_EQ(tree.list->iconSize(), QSize(36, 36));
    // Left to the caller.
    EXPECT_EQ(tree.window->size(), QSize(400, 300));
}

// Windows fitted to the offscreen platform's screen, whose available geometry is 800 x 600.
TEST(WindowFit, WindowsFittedToTheScreen)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(screen->availableGeometry(), QRect(0, 0, 800, 600));
    const struct
    {
        const char* what;
        QSize form, current;
        QRect geometry; // after the fit; empty: left as it was
        double factor;
    } cases[] = {
        {"fits: left as it is", {400, 300}, {400, 300}, {}, 1.0},
        {"fits exactly with its frame", {792, 556}, {792, 556}, {}, 1.0},
        // 792 / 815 across; centred with its frame: 4 + 0 across, 40 + (600 - 567) / 2 down.
        {"too wide: scaled down whole", {815, 539}, {815, 539}, {4, 56, 792, 523}, 792.0 / 815},
        {"too tall", {400, 700}, {400, 700}, {241, 40, 317, 556}, 556.0 / 700},
        // The form fits 1.85 times: as large as that, its widgets as they are.
        {"enlarged beyond the screen", {400, 300}, {1000, 750}, {29, 40, 741, 556}, 1.0},
        {"enlarged, fits", {400, 300}, {600, 450}, {}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        tree.window->resize(c.current);
        tree.window->move(10, 20);
        const double factor = windowfit::fitToScreen(tree.window.get(), c.form, screen);
        EXPECT_DOUBLE_EQ(factor, c.factor);
        EXPECT_EQ(tree.window->geometry(),
                  c.geometry.isEmpty() ? QRect(QPoint(10, 20), c.current) : c.geometry);
        EXPECT_DOUBLE_EQ(tree.window->font().pointSizeF(), 16 * c.factor);
        EXPECT_EQ(tree.button->iconSize(),
                  factor < 1 ? QSize(qRound(128 * factor), qRound(128 * factor)) : QSize(128, 128));
    }
    // No screen (none attached): nothing to fit to.
    Tree tree;
    tree.window->resize(815, 539);
    EXPECT_DOUBLE_EQ(windowfit::fitToScreen(tree.window.get(), QSize(815, 539), nullptr), 1.0);
    EXPECT_EQ(tree.window->size(), QSize(815, 539));
}

} // namespace
