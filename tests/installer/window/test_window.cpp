// The status window offscreen: the rows that the proxy manager's signals make, their icons,
// closing that only hides, and a screenshot kept in the build folder.
#include "installer/ProxyDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// The icon of a row as its colour: "green", "red" or "other".
QString colour(const QListWidgetItem* item)
{
    // The icon is rendered at 48 x 48, the list's icon size, so the sampled point lands inside the
    // drawn image. A row without an icon gives a null image and the answer "none", which no
    // expectation below accepts.
    const QImage image = item->icon().pixmap(48, 48).toImage();
    if (image.isNull())
        return "none";
    // One pixel a little below the centre decides the colour. For example, red 200 and green 40
    // gives "red", and green 160 with red 60 gives "green". A pixel that passes neither test, such
    // as a transparent one, is "other".
    const QColor centre = image.pixelColor(24, 28);
    if (centre.green() > 120 && centre.red() < 100)
        return "green";
    if (centre.red() > 150 && centre.green() < 100)
        return "red";
    return "other";
}

// Each row becomes "text:colour", for example "P1:green". One list comparison then checks the
// rows' order, names and icons together.
QStringList rows(const ProxyDlg& dialog)
{
    QStringList texts;
    for (int row = 0; row < dialog.listWidget()->count(); ++row)
        texts << dialog.listWidget()->item(row)->text() + ":" + colour(dialog.listWidget()->item(row));
    return texts;
}

// Only the name and the port vary between tests. The model, address, host and last argument stay
// the same for every row.
void add(ProxyDlg& dialog, const QString& name, int port = 39100)
{
    dialog.onAddPrinter(name, "LV-730QF", "AA:BB:CC:DD:EE:FF", "127.0.0.1", port, 2);
}

TEST(StatusWindow, FormAndTexts)
{
    ProxyDlg dialog;
    // The form's fixed values: 427 x 249 with equal minimum and maximum sizes, so the window
    // cannot be resized.
    EXPECT_EQ(dialog.objectName(), "ProxyDlgClass");
    EXPECT_EQ(dialog.size(), QSize(427, 249));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(dialog.font().family(), "Cambria");
    EXPECT_EQ(dialog.font().pointSize(), 14);
    EXPECT_EQ(dialog.listWidget()->iconSize(), QSize(48, 48));
    // Only the suffix is checked, so the title's leading text can change without breaking this
    // test.
    EXPECT_TRUE(dialog.windowTitle().endsWith(" - 1.0")) << dialog.windowTitle().toStdString();
    EXPECT_FALSE(dialog.label()->text().isEmpty());
    // The dialog must clear the context-help button hint from its title bar.
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(dialog.listWidget()->count(), 0);
    // The program's icon, for the window manager.
    const QImage icon = QIcon(QStringLiteral(":/Images/velproxyprint.png")).pixmap(64, 64).toImage();
    ASSERT_FALSE(icon.isNull());
    // Rendered images are compared rather than the icons themselves. Both sides are drawn at the
    // same 64 x 64 size.
    EXPECT_EQ(dialog.windowIcon().pixmap(64, 64).toImage(), icon);
}

TEST(StatusWindow, RowsFollowAddRemoveAndState)
{
    ProxyDlg dialog;
    add(dialog, "P1");
    add(dialog, "P2");
    add(dialog, "P3");
    // New rows start red and keep the order in which they were added.
    EXPECT_EQ(rows(dialog), QStringList({"P1:red", "P2:red", "P3:red"}));
    dialog.onPrinterStateChanged("P1", 1);
    dialog.onPrinterStateChanged("P3", 1);
    EXPECT_EQ(rows(dialog), QStringList({"P1:green", "P2:red", "P3:green"}));
    // Values other than 1 show red; names without a row change nothing.
    dialog.onPrinterStateChanged("P3", 2);
    dialog.onPrinterStateChanged("P9", 1);
    EXPECT_EQ(rows(dialog), QStringList({"P1:green", "P2:red", "P3:red"}));
    dialog.onRemovePrinter("P2");
    // Removing a name that has no row leaves the list as it was.
    dialog.onRemovePrinter("P9");
    EXPECT_EQ(rows(dialog), QStringList({"P1:green", "P3:red"}));
    // Two rows of one name: both follow it.
    add(dialog, "P1");
    // State 0 turns both P1 rows red. The second P1 row was appended after P3, not next to the
    // first.
    dialog.onPrinterStateChanged("P1", 0);
    EXPECT_EQ(rows(dialog), QStringList({"P1:red", "P3:red", "P1:red"}));
    // Removal takes every row with that name, not just the first one.
    dialog.onRemovePrinter("P1");
    EXPECT_EQ(rows(dialog), QStringList({"P3:red"}));
}

TEST(StatusWindow, ClosingOnlyHides)
{
    ProxyDlg dialog;
    add(dialog, "P1");
    dialog.show();
    ASSERT_TRUE(dialog.isVisible());
    // Closing hides the window; the same row is still there when it is shown again.
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    dialog.show();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(rows(dialog), QStringList({"P1:red"}));
    // Closing every application window also only hides this one, and its single row survives.
    QApplication::closeAllWindows();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.listWidget()->count(), 1);
}

TEST(StatusWindow, Screenshot)
{
    ProxyDlg dialog;
    add(dialog, "LV-730QF_BT_DDEEFF", 39100);
    add(dialog, "LV-850MK_BT_A1B2C3", 39101);
    // Only the first printer is marked connected, so the grab should show one green icon and one
    // red icon.
    dialog.onPrinterStateChanged("LV-730QF_BT_DDEEFF", 1);
    dialog.show();
    // Pending show and layout events are handled first, so the grab sees the painted window.
    QApplication::processEvents();
    const QPixmap shot = dialog.grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(427, 249));
    // SCREENSHOT_DIR comes from the build. If the save fails, the message names the path it tried.
    const QString path = QStringLiteral(SCREENSHOT_DIR) + "/status-window.png";
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
    // Both colours are on screen.
    const QImage image = shot.toImage();
    bool green = false, red = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Every pixel is scanned, and one match of each colour is enough. These thresholds are
            // stricter than those in colour(), so grey or anti-aliased edges do not count.
            green = green || (c.green() > 140 && c.red() < 80 && c.blue() < 100);
            red = red || (c.red() > 180 && c.green() < 60 && c.blue() < 60);
        }
    EXPECT_TRUE(green);
    EXPECT_TRUE(red);
}

} // namespace

int main(int argc, char** argv)
{
    // The last argument 0 keeps any QT_QPA_PLATFORM already set in the environment. The call must
    // come before QApplication is constructed, because the platform is chosen at construction.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argc and argv, so QApplication only
    // sees the rest.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
