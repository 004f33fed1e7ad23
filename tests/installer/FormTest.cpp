// The installer window's form on a bare main window: the tree of widgets with their classes,
// parents, sizes, fonts, icons and texts, before the window's own code runs.
#include "installer/ui_VelInstaller.h"

#include <QFont>
#include <QLayout>
#include <QMainWindow>

#include <gtest/gtest.h>

namespace
{

// Each test gets a fresh QMainWindow with the generated form built on it and nothing else, so what
// the tests see is the form alone. m_window is declared before m_ui, so it is built first and
// destroyed last.
class FormTest : public ::testing::Test
{
protected:
    // setupUi creates every widget of the form as a descendant of m_window and sets the window's
    // object name, title and size.
    void SetUp() override { m_ui.setupUi(&m_window); }

    // Searches all descendants of m_window recursively by object name. It returns null when no
    // widget has that name, and the first match when several do. It cannot return m_window itself,
    // which is why the font check below special-cases the window's name.
    QWidget* find(const char* name) { return m_window.findChild<QWidget*>(QString::fromLatin1(name)); }

    // The bare main window. After setup its object name is "VelInstallerClass", which kTree gives
    // as the parent of centralWidget.
    QMainWindow m_window;
    // Pointers to the widgets setupUi made, for tests that reach widgets directly instead of
    // looking them up by name.
    Ui_VelInstallerClass m_ui;
};

// Every widget: its class and the object name of the widget it lies in.
struct Placed
{
    // Object name, looked up with find.
    const char* name;
    // Compared exactly with the meta-object's class name, so a subclass fails. For example,
    // radioInstall must be exactly QPushButton.
    const char* className;
    // Object name of the immediate parentWidget. For example, groupBox lies in pageHome, a page of
    // stackedWidget, not in stackedWidget itself.
    const char* parent;
};

// The pages themselves are not entries here. Their names appear only as parents, and the next test
// checks them in order.
const Placed kTree[] = {
    {"centralWidget", "QWidget", "VelInstallerClass"},
    {"frameTitle", "QFrame", "centralWidget"},
    {"frameTitleLeft", "QFrame", "frameTitle"},
    {"labelMain", "QLabel", "frameTitleLeft"},
    {"labelSub", "QLabel", "frameTitleLeft"},
    {"frameTitleRight", "QFrame", "frameTitle"},
    {"btnRefresh", "QToolButton", "frameTitleRight"},
    {"line", "QFrame", "centralWidget"},
    {"stackedWidget", "QStackedWidget", "centralWidget"},
    {"groupBox", "QGroupBox", "pageHome"},
    {"radioInstall", "QPushButton", "groupBox"},
    {"radioUninstall", "QPushButton", "groupBox"},
    {"labelAttached", "QLabel", "pagePortSelect"},
    {"frame", "QFrame", "pagePortSelect"},
    {"btnBluetooth", "QToolButton", "frame"},
    {"btnWifi", "QToolButton", "frame"},
    {"frame_2", "QFrame", "pagePortSelect"},
    {"label_2", "QLabel", "frame_2"},
    {"label_3", "QLabel", "frame_2"},
    {"listWidgetBTDevices", "QListWidget", "pageBTSelect"},
    {"frame_3", "QFrame", "pageBTSelect"},
    {"checkBoxBTFilter", "QCheckBox", "frame_3"},
    {"comboPrinterModel_BT", "QComboBox", "frame_3"},
    {"labelPrinterModel_BT", "QLabel", "frame_3"},
    {"labelBTPair", "QLabel", "frame_3"},
    {"toolButtonBTConfig", "QToolButton", "frame_3"},
    {"textBrowser", "QTextBrowser", "pageBTConnect"},
    {"labelWifi", "QLabel", "pageWIFISelect"},
    {"comboWifi", "QComboBox", "pageWIFISelect"},
    {"labelPrinterModel", "QLabel", "pageWIFISelect"},
    {"comboPrinterModel", "QComboBox", "pageWIFISelect"},
    {"labelWifiPassword", "QLabel", "pageWIFISelect"},
    {"lineEditWifiPassword", "QLineEdit", "pageWIFISelect"},
    {"lineEditWifiPassword2", "QLineEdit", "pageWIFISelect"},
    {"labelWifiPassword_2", "QLabel", "pageWIFISelect"},
    {"CurrentWifi", "QLabel", "pageWIFISelect"},
    {"textBrowserWIFI", "QTextBrowser", "pageWIFIConnect"},
    {"listWidgetDriverList", "QListWidget", "pageUninstallSelect"},
    {"frameUninstallTools", "QFrame", "pageUninstallSelect"},
    {"checkBoxAllUninstall", "QCheckBox", "frameUninstallTools"},
    {"textBrowserUninstall", "QTextBrowser", "pageUninstallProcess"},
    {"frameNavi", "QFrame", "centralWidget"},
    {"btnCancel", "QToolButton", "frameNavi"},
    {"btnContinue", "QToolButton", "frameNavi"},
};

// SCOPED_TRACE labels each failure with the widget's name. An ASSERT failure inside the loop ends
// the whole test, not just that entry.
TEST_F(FormTest, EveryWidgetHasItsClassAndPlace)
{
    for (const Placed& p : kTree) {
        SCOPED_TRACE(p.name);
        QWidget* widget = find(p.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), p.className);
        // Checked before the next line dereferences the parent.
        ASSERT_NE(widget->parentWidget(), nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromLatin1(p.parent));
    }
}

// Index 4 is pageWIFISelect, so the form opens on the WiFi page. The 815 x 539 size is also the
// installer form size the screen-fit test compares against.
TEST_F(FormTest, PagesInOrderAndStartOnTheWifiPage)
{
    const char* const pages[] = {
        "pageHome",       "pagePortSelect",  "pageBTSelect",        "pageBTConnect",
        "pageWIFISelect", "pageWIFIConnect", "pageUninstallSelect", "pageUninstallProcess"};
    ASSERT_EQ(m_ui.stackedWidget->count(), 8);
    // Safe to index up to 8 only because the count was asserted just above.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(m_ui.stackedWidget->widget(i)->objectName(), QString::fromLatin1(pages[i])) << i;
    EXPECT_EQ(m_ui.stackedWidget->currentIndex(), 4);
    EXPECT_EQ(m_window.objectName(), "VelInstallerClass");
    EXPECT_EQ(m_window.windowTitle(), "VelInstaller");
    // Read before the window is ever shown, so this is the size setupUi gave it.
    EXPECT_EQ(m_window.size(), QSize(815, 539));
}

// Children of containers without a layout keep the geometry the form gives them.
TEST_F(FormTest, PlacedWidgetsKeepTheirGeometry)
{
    // Rectangles are in parent coordinates, since geometry() is relative to the parent widget.
    const struct
    {
        const char* name;
        QRect rect;
    } placed[] = {
        {"checkBoxBTFilter", {641, 0, 20, 29}},
        {"comboPrinterModel_BT", {100, 7, 161, 31}},
        {"labelPrinterModel_BT", {0, 10, 121, 21}},
        {"labelBTPair", {270, 13, 331, 20}},
        {"toolButtonBTConfig", {602, 5, 30, 30}},
        {"labelWifi", {110, 130, 181, 20}},
        {"comboWifi", {320, 120, 291, 31}},
        {"labelPrinterModel", {140, 70, 151, 21}},
        {"comboPrinterModel", {320, 60, 161, 31}},
        {"labelWifiPassword", {90, 180, 201, 31}},
        {"lineEditWifiPassword", {320, 180, 291, 31}},
        {"lineEditWifiPassword2", {320, 240, 291, 31}},
        {"labelWifiPassword_2", {80, 240, 211, 31}},
        {"CurrentWifi", {320, 280, 281, 31}},
        {"checkBoxAllUninstall", {10, 10, 221, 20}},
    };
    // The window is made larger than the form and every page is made current once. Each page is
    // shown and laid out before the geometries are read, so the checks prove these children are
    // not moved or stretched by the larger window.
    m_window.resize(1000, 700);
    m_window.show();
    for (int page = 0; page < m_ui.stackedWidget->count(); ++page) {
        m_ui.stackedWidget->setCurrentIndex(page);
        QCoreApplication::processEvents();
    }
    for (const auto& p : placed)
        EXPECT_EQ(find(p.name)->geometry(), p.rect) << p.name;
    // Hidden again so the window does not stay on screen after this test.
    m_window.hide();
}

// 16777215 is Qt's largest widget size, meaning no limit. Where minimum equals maximum the widget
// has a fixed size, as btnRefresh has at 60 x 45.
TEST_F(FormTest, SizesFontsAndIcons)
{
    const struct
    {
        const char* name;
        QSize minimum, maximum;
    } sizes[] = {
        {"frameTitle", {0, 70}, {16777215, 70}},
        {"frameTitleRight", {80, 0}, {80, 16777215}},
        {"btnRefresh", {60, 45}, {60, 45}},
        {"radioInstall", {0, 60}, {16777215, 16777215}},
        {"radioUninstall", {0, 60}, {16777215, 16777215}},
        {"labelAttached", {0, 60}, {16777215, 60}},
        {"btnBluetooth", {140, 160}, {140, 160}},
        {"btnWifi", {140, 160}, {140, 160}},
        {"frame_2", {0, 40}, {16777215, 40}},
        {"frame_3", {0, 40}, {16777215, 16777215}},
        {"frameUninstallTools", {0, 40}, {16777215, 40}},
        {"frameNavi", {0, 60}, {16777215, 16777215}},
        {"btnCancel", {100, 36}, {16777215, 16777215}},
        {"btnContinue", {100, 36}, {16777215, 16777215}},
    };
    for (const auto& s : sizes) {
        EXPECT_EQ(find(s.name)->minimumSize(), s.minimum) << s.name;
        EXPECT_EQ(find(s.name)->maximumSize(), s.maximum) << s.name;
    }
    const struct
    {
        const char* name;
        // Compared with QFont::pointSize, a whole number.
        int points;
    } fonts[] = {{"VelInstallerClass", 16},
                 {"labelMain", 16},
                 {"labelSub", 11},
                 {"btnRefresh", 12},
                 {"labelBTPair", 12}};
    for (const auto& f : fonts) {
        // find never returns the window itself, so the window's entry is taken from m_window
        // directly.
        QWidget* widget = f.name == std::string("VelInstallerClass") ? &m_window : find(f.name);
        // QFont::family gives the family the form asks for, so this holds whether or not Cambria
        // is installed.
        EXPECT_EQ(widget->font().family(), "Cambria") << f.name;
        EXPECT_EQ(widget->font().pointSize(), f.points) << f.name;
    }
    // Only checks that an icon is set, not what it shows.
    for (QToolButton* button : {m_ui.btnRefresh, m_ui.btnBluetooth, m_ui.btnWifi, m_ui.toolButtonBTConfig})
        EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
    EXPECT_EQ(m_ui.btnBluetooth->iconSize(), QSize(128, 128));
    EXPECT_EQ(m_ui.btnWifi->iconSize(), QSize(128, 128));
    EXPECT_EQ(m_ui.toolButtonBTConfig->iconSize(), QSize(30, 30));
    EXPECT_EQ(m_ui.listWidgetBTDevices->iconSize(), QSize(72, 72));
    EXPECT_EQ(m_ui.listWidgetDriverList->iconSize(), QSize(96, 96));
    EXPECT_EQ(m_ui.listWidgetDriverList->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(m_ui.listWidgetDriverList->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(m_ui.btnRefresh->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_EQ(m_ui.btnBluetooth->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    // QMargins takes left, top, right, bottom, so this layout has a bottom margin of 1.
    EXPECT_EQ(m_ui.verticalLayout_2->contentsMargins(), QMargins(9, 9, 9, 1));
    EXPECT_EQ(m_ui.verticalLayout_2->spacing(), 2);
    EXPECT_EQ(m_ui.horizontalLayout->spacing(), 20);
    EXPECT_EQ(m_ui.horizontalLayout_3->contentsMargins(), QMargins(60, 30, 60, 30));
    EXPECT_EQ(m_ui.verticalLayout_6->contentsMargins(), QMargins(60, 30, 60, 9));
}

TEST_F(FormTest, TextPanesArePlainAndGrey)
{
    for (QTextBrowser* pane : {m_ui.textBrowser, m_ui.textBrowserWIFI, m_ui.textBrowserUninstall}) {
        // An exact string comparison, so even a whitespace change in the style sheet fails here.
        EXPECT_EQ(pane->styleSheet(), "background-color: rgb(185, 185, 185);");
        EXPECT_FALSE(pane->acceptRichText());
        EXPECT_FALSE(pane->openLinks());
    }
}

// Each entry pairs the text the widget shows with the expected string. Trailing spaces count, as
// in label_3's text.
TEST_F(FormTest, FormTexts)
{
    const struct
    {
        QString shown, expected;
    } texts[] = {
        {m_ui.labelMain->text(), "Main title"},
        {m_ui.labelSub->text(), "Sub title"},
        {m_ui.btnRefresh->text(), "Refresh"},
        {m_ui.groupBox->title(), "Please choose"},
        {m_ui.radioInstall->text(), "Install printer driver"},
        {m_ui.radioUninstall->text(), "Uninstall printer driver"},
        {m_ui.labelAttached->text(), "How is this printer going to be attached?"},
        {m_ui.btnBluetooth->text(), "BT"},
        {m_ui.btnWifi->text(), "WIFI"},
        {m_ui.label_2->text(), "Bluetooth Connection"},
        {m_ui.label_3->text(), "WIFI Connection          "},
        {m_ui.checkBoxBTFilter->text(), "Filter"},
        {m_ui.labelPrinterModel_BT->text(), "Printer model"},
        {m_ui.labelBTPair->text(), "Please pair the Bluetooth printer in system preferences."},
        {m_ui.toolButtonBTConfig->text(), ""},
        {m_ui.labelWifi->text(), "Printer WiFi"},
        {m_ui.labelPrinterModel->text(), "Printer model"},
        {m_ui.labelWifiPassword->text(), "Printer WiFi Password"},
        {m_ui.labelWifiPassword_2->text(), "Current WiFi Password"},
        {m_ui.CurrentWifi->text(), "..."},
        {m_ui.checkBoxAllUninstall->text(), "All Uninstall"},
        {m_ui.btnCancel->text(), "Cancel"},
        {m_ui.btnContinue->text(), "Continue"},
    };
    for (const auto& t : texts)
        EXPECT_EQ(t.shown, t.expected);
    // The filter check box starts checked and the uninstall-all one unchecked.
    EXPECT_TRUE(m_ui.checkBoxBTFilter->isChecked());
    EXPECT_FALSE(m_ui.checkBoxAllUninstall->isChecked());
}

} // namespace
