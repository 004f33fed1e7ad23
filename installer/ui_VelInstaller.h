// The installer window's form: the whole widget tree of VelInstaller, written by hand in the
// shape uic gives a form. Object names, classes, order of creation, geometries, fonts and
// texts are what the window's code and its tests rely on.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <QtGui/QIcon>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

QT_BEGIN_NAMESPACE

class Ui_VelInstallerClass
{
public:
    // After setupUi, each pointer refers to a widget or layout owned by the window's tree. The
    // window deletes them, not this class.
    QWidget* centralWidget;
    QVBoxLayout* verticalLayout;
    QFrame* frameTitle;
    QHBoxLayout* horizontalLayout_2;
    QFrame* frameTitleLeft;
    QVBoxLayout* verticalLayout_3;
    QLabel* labelMain;
    QLabel* labelSub;
    QFrame* frameTitleRight;
    QVBoxLayout* verticalLayout_2;
    QSpacerItem* verticalSpacer;
    // Disabled together with Cancel and Continue while a Wi-Fi road runs.
    QToolButton* btnRefresh;
    QFrame* line;
    // Its page indexes follow the order of addWidget in setupUi, 0 to 7. Moving a page changes the
    // index every step number relies on.
    QStackedWidget* stackedWidget;
    QWidget* pageHome;
    QHBoxLayout* horizontalLayout_3;
    QGroupBox* groupBox;
    QVBoxLayout* verticalLayout_4;
    // Both are push buttons, despite the radio in their names.
    QPushButton* radioInstall;
    QPushButton* radioUninstall;
    QWidget* pagePortSelect;
    QVBoxLayout* verticalLayout_5;
    QLabel* labelAttached;
    QFrame* frame;
    QHBoxLayout* horizontalLayout_4;
    QToolButton* btnBluetooth;
    QToolButton* btnWifi;
    QFrame* frame_2;
    QHBoxLayout* horizontalLayout_5;
    QLabel* label_2;
    QLabel* label_3;
    QWidget* pageBTSelect;
    QVBoxLayout* verticalLayout_6;
    QListWidget* listWidgetBTDevices;
    QFrame* frame_3;
    QCheckBox* checkBoxBTFilter;
    QComboBox* comboPrinterModel_BT;
    QLabel* labelPrinterModel_BT;
    QLabel* labelBTPair;
    QToolButton* toolButtonBTConfig;
    QWidget* pageBTConnect;
    QHBoxLayout* horizontalLayout_10;
    QTextBrowser* textBrowser;
    QWidget* pageWIFISelect;
    QLabel* labelWifi;
    // Shows display models, with each item's data holding the raw SSID.
    QComboBox* comboWifi;
    QLabel* labelPrinterModel;
    QComboBox* comboPrinterModel;
    QLabel* labelWifiPassword;
    QLineEdit* lineEditWifiPassword;
    // doWifiSelect reads this field as the home network's password.
    QLineEdit* lineEditWifiPassword2;
    QLabel* labelWifiPassword_2;
    // Shows the home SSID, emptied on Refresh and set when a scan finishes.
    QLabel* CurrentWifi;
    QWidget* pageWIFIConnect;
    QHBoxLayout* horizontalLayout_9;
    // The progress view for the Wi-Fi road, cleared at the start of each road.
    QTextBrowser* textBrowserWIFI;
    QWidget* pageUninstallSelect;
    QVBoxLayout* verticalLayout_7;
    QListWidget* listWidgetDriverList;
    QFrame* frameUninstallTools;
    QCheckBox* checkBoxAllUninstall;
    QWidget* pageUninstallProcess;
    QHBoxLayout* horizontalLayout_8;
    QTextBrowser* textBrowserUninstall;
    QFrame* frameNavi;
    QHBoxLayout* horizontalLayout;
    QSpacerItem* horizontalSpacer;
    QToolButton* btnCancel;
    // Disabled, together with btnCancel, while a Wi-Fi road runs.
    QToolButton* btnContinue;

    // Builds the tree onto the given window in a fixed order, then sets the texts, the start page
    // and the slot connections. A window that already has an object name keeps it. Every member
    // pointer is set here, so nothing else in this class may run before it.
    void setupUi(QMainWindow* VelInstallerClass)
    {
        if (VelInstallerClass->objectName().isEmpty())
            VelInstallerClass->setObjectName(QString::fromUtf8("VelInstallerClass"));
        // 815 x 539 is the form size named in WindowFit's header as too large for some screens.
        VelInstallerClass->resize(815, 539);
        // The window's font is inherited by every widget that does not set its own. scaleWidgets
        // scales only this font and the fonts set on widgets, so inherited ones follow without
        // being scaled twice.
        QFont font;
        font.setFamily(QString::fromUtf8("Cambria"));
        font.setPointSize(16);
        VelInstallerClass->setFont(font);

        centralWidget = new QWidget(VelInstallerClass);
        centralWidget->setObjectName(QString::fromUtf8("centralWidget"));
        verticalLayout = new QVBoxLayout(centralWidget);
        verticalLayout->setSpacing(6);
        // Every layout first receives 11 on each side. Where a later setContentsMargins follows,
        // that later call replaces the 11s.
        verticalLayout->setContentsMargins(11, 11, 11, 11);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));

        // Title band: headings on the left, the refresh button on the right.
        frameTitle = new QFrame(centralWidget);
        frameTitle->setObjectName(QString::fromUtf8("frameTitle"));
        // Equal minimum and maximum heights fix the band at 70. 16777215 is QWIDGETSIZE_MAX, which
        // scaleWidgets leaves unscaled; at factor 0.5 the maximum becomes 16777215 x 35.
        frameTitle->setMinimumSize(QSize(0, 70));
        frameTitle->setMaximumSize(QSize(16777215, 70));
        frameTitle->setFrameShape(QFrame::NoFrame);
        frameTitle->setFrameShadow(QFrame::Raised);
        horizontalLayout_2 = new QHBoxLayout(frameTitle);
        horizontalLayout_2->setSpacing(6);
        horizontalLayout_2->setContentsMargins(11, 11, 11, 11);
        horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
        // Replaces the 11s just set with 1 on every side.
        horizontalLayout_2->setContentsMargins(1, 1, 1, 1);
        frameTitleLeft = new QFrame(frameTitle);
        frameTitleLeft->setObjectName(QString::fromUtf8("frameTitleLeft"));
        frameTitleLeft->setFrameShape(QFrame::NoFrame);
        frameTitleLeft->setFrameShadow(QFrame::Raised);
        verticalLayout_3 = new QVBoxLayout(frameTitleLeft);
        verticalLayout_3->setSpacing(6);
        verticalLayout_3->setContentsMargins(11, 11, 11, 11);
        verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
        labelMain = new QLabel(frameTitleLeft);
        labelMain->setObjectName(QString::fromUtf8("labelMain"));
        QFont font1;
        font1.setFamily(QString::fromUtf8("Cambria"));
        font1.setPointSize(16);
        // This font equals the window's, but being set on the label it is scaled on its own by
        // scaleWidgets.
        labelMain->setFont(font1);
        verticalLayout_3->addWidget(labelMain);
        labelSub = new QLabel(frameTitleLeft);
        labelSub->setObjectName(QString::fromUtf8("labelSub"));
        QFont font2;
        font2.setFamily(QString::fromUtf8("Cambria"));
        font2.setPointSize(11);
        // At 11 pt, smaller than the 16 pt main heading above it.
        labelSub->setFont(font2);
        labelSub->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        verticalLayout_3->addWidget(labelSub);
        horizontalLayout_2->addWidget(frameTitleLeft);

        frameTitleRight = new QFrame(frameTitle);
        frameTitleRight->setObjectName(QString::fromUtf8("frameTitleRight"));
        frameTitleRight->setMinimumSize(QSize(80, 0));
        // Equal minimum and maximum widths fix the right column at 80.
        frameTitleRight->setMaximumSize(QSize(80, 16777215));
        frameTitleRight->setFrameShape(QFrame::NoFrame);
        frameTitleRight->setFrameShadow(QFrame::Raised);
        verticalLayout_2 = new QVBoxLayout(frameTitleRight);
        verticalLayout_2->setSpacing(2);
        verticalLayout_2->setContentsMargins(11, 11, 11, 11);
        verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
        // Margins of 9 everywhere except 1 at the bottom, keeping the button near the band's lower
        // edge.
        verticalLayout_2->setContentsMargins(9, 9, 9, 1);
        // Expanding vertically, this spacer pushes the refresh button to the bottom of the column.
        // scaleLayout rescales its 20 x 5 hint.
        verticalSpacer = new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Expanding);
        verticalLayout_2->addItem(verticalSpacer);
        btnRefresh = new QToolButton(frameTitleRight);
        btnRefresh->setObjectName(QString::fromUtf8("btnRefresh"));
        btnRefresh->setMinimumSize(QSize(60, 45));
        // Fixed at 60 x 45, inside the 80-wide column less its 9 + 9 margins.
        btnRefresh->setMaximumSize(QSize(60, 45));
        QFont font3;
        font3.setFamily(QString::fromUtf8("Cambria"));
        font3.setPointSize(12);
        btnRefresh->setFont(font3);
        QIcon icon;
        icon.addFile(QString::fromUtf8(":/Images/refresh_arrow.png"), QSize(), QIcon::Normal, QIcon::Off);
        // With an icon set, scaleWidgets also scales this button's icon size.
        btnRefresh->setIcon(icon);
        btnRefresh->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        verticalLayout_2->addWidget(btnRefresh);
        horizontalLayout_2->addWidget(frameTitleRight);
        verticalLayout->addWidget(frameTitle);

        line = new QFrame(centralWidget);
        line->setObjectName(QString::fromUtf8("line"));
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        verticalLayout->addWidget(line);

        // Pages are created without a parent; addWidget gives each one to the stack.
        stackedWidget = new QStackedWidget(centralWidget);
        stackedWidget->setObjectName(QString::fromUtf8("stackedWidget"));

        // 0: home, install or uninstall.
        pageHome = new QWidget();
        pageHome->setObjectName(QString::fromUtf8("pageHome"));
        horizontalLayout_3 = new QHBoxLayout(pageHome);
        horizontalLayout_3->setSpacing(6);
        horizontalLayout_3->setContentsMargins(11, 11, 11, 11);
        horizontalLayout_3->setObjectName(QString::fromUtf8("horizontalLayout_3"));
        // Leaves 60 on the sides and 30 above and below around the choice box.
        horizontalLayout_3->setContentsMargins(60, 30, 60, 30);
        groupBox = new QGroupBox(pageHome);
        groupBox->setObjectName(QString::fromUtf8("groupBox"));
        groupBox->setFlat(false);
        groupBox->setCheckable(false);
        verticalLayout_4 = new QVBoxLayout(groupBox);
        verticalLayout_4->setSpacing(6);
        verticalLayout_4->setContentsMargins(11, 11, 11, 11);
        verticalLayout_4->setObjectName(QString::fromUtf8("verticalLayout_4"));
        // Only the left margin is fixed, at 30; -1 leaves a side to the style's default.
        verticalLayout_4->setContentsMargins(30, -1, -1, -1);
        radioInstall = new QPushButton(groupBox);
        radioInstall->setObjectName(QString::fromUtf8("radioInstall"));
        // A minimum height of 60 keeps each choice a tall target.
        radioInstall->setMinimumSize(QSize(0, 60));
        verticalLayout_4->addWidget(radioInstall);
        radioUninstall = new QPushButton(groupBox);
        radioUninstall->setObjectName(QString::fromUtf8("radioUninstall"));
        radioUninstall->setMinimumSize(QSize(0, 60));
        verticalLayout_4->addWidget(radioUninstall);
        horizontalLayout_3->addWidget(groupBox);
        // Page 0.
        stackedWidget->addWidget(pageHome);

        // 1: connection type.
        pagePortSelect = new QWidget();
        pagePortSelect->setObjectName(QString::fromUtf8("pagePortSelect"));
        verticalLayout_5 = new QVBoxLayout(pagePortSelect);
        verticalLayout_5->setSpacing(6);
        verticalLayout_5->setContentsMargins(11, 11, 11, 11);
        verticalLayout_5->setObjectName(QString::fromUtf8("verticalLayout_5"));
        verticalLayout_5->setContentsMargins(60, -1, 60, -1);
        labelAttached = new QLabel(pagePortSelect);
        labelAttached->setObjectName(QString::fromUtf8("labelAttached"));
        labelAttached->setMinimumSize(QSize(0, 60));
        // Fixed at 60 high by equal minimum and maximum.
        labelAttached->setMaximumSize(QSize(16777215, 60));
        verticalLayout_5->addWidget(labelAttached);
        frame = new QFrame(pagePortSelect);
        frame->setObjectName(QString::fromUtf8("frame"));
        frame->setFrameShape(QFrame::NoFrame);
        frame->setFrameShadow(QFrame::Raised);
        horizontalLayout_4 = new QHBoxLayout(frame);
        horizontalLayout_4->setSpacing(6);
        horizontalLayout_4->setContentsMargins(11, 11, 11, 11);
        horizontalLayout_4->setObjectName(QString::fromUtf8("horizontalLayout_4"));
        horizontalLayout_4->setContentsMargins(9, -1, -1, -1);
        btnBluetooth = new QToolButton(frame);
        btnBluetooth->setObjectName(QString::fromUtf8("btnBluetooth"));
        btnBluetooth->setMinimumSize(QSize(140, 160));
        // Fixed at 140 x 160, with a 128 x 128 icon above the text. At factor 0.5, scaleWidgets
        // makes these 70 x 80 and 64 x 64.
        btnBluetooth->setMaximumSize(QSize(140, 160));
        QIcon icon1;
        icon1.addFile(QString::fromUtf8(":/Images/bluetooth.png"), QSize(), QIcon::Normal, QIcon::Off);
        btnBluetooth->setIcon(icon1);
        btnBluetooth->setIconSize(QSize(128, 128));
        btnBluetooth->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        horizontalLayout_4->addWidget(btnBluetooth);
        btnWifi = new QToolButton(frame);
        btnWifi->setObjectName(QString::fromUtf8("btnWifi"));
        btnWifi->setMinimumSize(QSize(140, 160));
        btnWifi->setMaximumSize(QSize(140, 160));
        QIcon icon2;
        icon2.addFile(QString::fromUtf8(":/Images/wifi.png"), QSize(), QIcon::Normal, QIcon::Off);
        btnWifi->setIcon(icon2);
        btnWifi->setIconSize(QSize(128, 128));
        btnWifi->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        // Sits beside btnBluetooth in the same row.
        horizontalLayout_4->addWidget(btnWifi);
        verticalLayout_5->addWidget(frame);
        frame_2 = new QFrame(pagePortSelect);
        frame_2->setObjectName(QString::fromUtf8("frame_2"));
        frame_2->setMinimumSize(QSize(0, 40));
        // Fixed at 40 high, holding a caption under each button.
        frame_2->setMaximumSize(QSize(16777215, 40));
        frame_2->setFrameShape(QFrame::NoFrame);
        frame_2->setFrameShadow(QFrame::Raised);
        horizontalLayout_5 = new QHBoxLayout(frame_2);
        horizontalLayout_5->setSpacing(6);
        horizontalLayout_5->setContentsMargins(11, 11, 11, 11);
        horizontalLayout_5->setObjectName(QString::fromUtf8("horizontalLayout_5"));
        horizontalLayout_5->setContentsMargins(9, -1, 9, -1);
        label_2 = new QLabel(frame_2);
        label_2->setObjectName(QString::fromUtf8("label_2"));
        label_2->setAlignment(Qt::AlignCenter);
        horizontalLayout_5->addWidget(label_2);
        label_3 = new QLabel(frame_2);
        label_3->setObjectName(QString::fromUtf8("label_3"));
        label_3->setAlignment(Qt::AlignCenter);
        horizontalLayout_5->addWidget(label_3);
        verticalLayout_5->addWidget(frame_2);
        // Page 1.
        stackedWidget->addWidget(pagePortSelect);

        // 2: Bluetooth printers found.
        pageBTSelect = new QWidget();
        pageBTSelect->setObjectName(QString::fromUtf8("pageBTSelect"));
        verticalLayout_6 = new QVBoxLayout(pageBTSelect);
        verticalLayout_6->setSpacing(6);
        verticalLayout_6->setContentsMargins(11, 11, 11, 11);
        verticalLayout_6->setObjectName(QString::fromUtf8("verticalLayout_6"));
        verticalLayout_6->setContentsMargins(60, 30, 60, 9);
        listWidgetBTDevices = new QListWidget(pageBTSelect);
        listWidgetBTDevices->setObjectName(QString::fromUtf8("listWidgetBTDevices"));
        // Each device's icon is shown at 72 x 72, a size scaleWidgets scales with the rest.
        listWidgetBTDevices->setIconSize(QSize(72, 72));
        verticalLayout_6->addWidget(listWidgetBTDevices);
        // This frame has no layout, so its children are placed by geometry. scaleWidgets scales
        // their edges: at 0.5, comboPrinterModel_BT's QRect(100, 7, 161, 31) becomes left 50, top
        // 4, right 131 and bottom 19, giving 81 x 15.
        frame_3 = new QFrame(pageBTSelect);
        frame_3->setObjectName(QString::fromUtf8("frame_3"));
        frame_3->setMinimumSize(QSize(0, 40));
        frame_3->setFrameShape(QFrame::NoFrame);
        frame_3->setFrameShadow(QFrame::Raised);
        checkBoxBTFilter = new QCheckBox(frame_3);
        checkBoxBTFilter->setObjectName(QString::fromUtf8("checkBoxBTFilter"));
        checkBoxBTFilter->setGeometry(QRect(641, 0, 20, 29));
        // The filter starts checked.
        checkBoxBTFilter->setChecked(true);
        comboPrinterModel_BT = new QComboBox(frame_3);
        comboPrinterModel_BT->setObjectName(QString::fromUtf8("comboPrinterModel_BT"));
        comboPrinterModel_BT->setGeometry(QRect(100, 7, 161, 31));
        labelPrinterModel_BT = new QLabel(frame_3);
        labelPrinterModel_BT->setObjectName(QString::fromUtf8("labelPrinterModel_BT"));
        labelPrinterModel_BT->setGeometry(QRect(0, 10, 121, 21));
        labelPrinterModel_BT->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        labelBTPair = new QLabel(frame_3);
        labelBTPair->setObjectName(QString::fromUtf8("labelBTPair"));
        labelBTPair->setGeometry(QRect(270, 13, 331, 20));
        QFont font4;
        font4.setFamily(QString::fromUtf8("Cambria"));
        font4.setPointSize(12);
        labelBTPair->setFont(font4);
        toolButtonBTConfig = new QToolButton(frame_3);
        toolButtonBTConfig->setObjectName(QString::fromUtf8("toolButtonBTConfig"));
        toolButtonBTConfig->setGeometry(QRect(602, 5, 30, 30));
        QIcon icon3;
        icon3.addFile(QString::fromUtf8(":/Images/macos-printer.png"), QSize(), QIcon::Normal, QIcon::Off);
        toolButtonBTConfig->setIcon(icon3);
        // A 30 x 30 icon fills its 30 x 30 button, with no text.
        toolButtonBTConfig->setIconSize(QSize(30, 30));
        verticalLayout_6->addWidget(frame_3);
        // Page 2.
        stackedWidget->addWidget(pageBTSelect);

        // 3: Bluetooth install progress.
        pageBTConnect = new QWidget();
        pageBTConnect->setObjectName(QString::fromUtf8("pageBTConnect"));
        horizontalLayout_10 = new QHBoxLayout(pageBTConnect);
        horizontalLayout_10->setSpacing(6);
        horizontalLayout_10->setContentsMargins(11, 11, 11, 11);
        horizontalLayout_10->setObjectName(QString::fromUtf8("horizontalLayout_10"));
        horizontalLayout_10->setContentsMargins(60, 30, 60, 30);
        textBrowser = new QTextBrowser(pageBTConnect);
        textBrowser->setObjectName(QString::fromUtf8("textBrowser"));
        // Gray, plain text only, links not followed; the empty Markdown starts it blank.
        textBrowser->setStyleSheet(QString::fromUtf8("background-color: rgb(185, 185, 185);"));
        textBrowser->setAcceptRichText(false);
        textBrowser->setOpenLinks(false);
        textBrowser->setMarkdown(QString());
        textBrowser->setPlaceholderText(QString());
        horizontalLayout_10->addWidget(textBrowser);
        // Page 3.
        stackedWidget->addWidget(pageBTConnect);

        // 4: Wi-Fi printer and network.
        pageWIFISelect = new QWidget();
        // No layout: every field is placed by geometry and scaled by scaleWidgets as a child of a
        // plain widget. Each right-aligned label ends at x 291, for example 110 + 181 for
        // labelWifi, and each field starts at 320.
        pageWIFISelect->setObjectName(QString::fromUtf8("pageWIFISelect"));
        labelWifi = new QLabel(pageWIFISelect);
        labelWifi->setObjectName(QString::fromUtf8("labelWifi"));
        labelWifi->setGeometry(QRect(110, 130, 181, 20));
        labelWifi->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        comboWifi = new QComboBox(pageWIFISelect);
        comboWifi->setObjectName(QString::fromUtf8("comboWifi"));
        // Row at y 120. onWifiDeviceDiscovered fills it and onRefreshWifiList empties it.
        comboWifi->setGeometry(QRect(320, 120, 291, 31));
        labelPrinterModel = new QLabel(pageWIFISelect);
        labelPrinterModel->setObjectName(QString::fromUtf8("labelPrinterModel"));
        labelPrinterModel->setGeometry(QRect(140, 70, 151, 21));
        labelPrinterModel->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        comboPrinterModel = new QComboBox(pageWIFISelect);
        comboPrinterModel->setObjectName(QString::fromUtf8("comboPrinterModel"));
        // Top row at y 60. onWifiTextChanged may select an item here when a network is chosen.
        comboPrinterModel->setGeometry(QRect(320, 60, 161, 31));
        labelWifiPassword = new QLabel(pageWIFISelect);
        labelWifiPassword->setObjectName(QString::fromUtf8("labelWifiPassword"));
        labelWifiPassword->setGeometry(QRect(90, 180, 201, 31));
        labelWifiPassword->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        lineEditWifiPassword = new QLineEdit(pageWIFISelect);
        lineEditWifiPassword->setObjectName(QString::fromUtf8("lineEditWifiPassword"));
        // Row at y 180, labelled Printer WiFi Password.
        lineEditWifiPassword->setGeometry(QRect(320, 180, 291, 31));
        lineEditWifiPassword2 = new QLineEdit(pageWIFISelect);
        lineEditWifiPassword2->setObjectName(QString::fromUtf8("lineEditWifiPassword2"));
        // Row at y 240, labelled Current WiFi Password.
        lineEditWifiPassword2->setGeometry(QRect(320, 240, 291, 31));
        labelWifiPassword_2 = new QLabel(pageWIFISelect);
        labelWifiPassword_2->setObjectName(QString::fromUtf8("labelWifiPassword_2"));
        labelWifiPassword_2->setGeometry(QRect(80, 240, 211, 31));
        labelWifiPassword_2->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        CurrentWifi = new QLabel(pageWIFISelect);
        CurrentWifi->setObjectName(QString::fromUtf8("CurrentWifi"));
        // Row at y 280, below the current password field, aligned with the fields.
        CurrentWifi->setGeometry(QRect(320, 280, 281, 31));
        CurrentWifi->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        // Page 4.
        stackedWidget->addWidget(pageWIFISelect);

        // 5: Wi-Fi install progress.
        pageWIFIConnect = new QWidget();
        pageWIFIConnect->setObjectName(QString::fromUtf8("pageWIFIConnect"));
        horizontalLayout_9 = new QHBoxLayout(pageWIFIConnect);
        horizontalLayout_9->setSpacing(6);
        horizontalLayout_9->setContentsMargins(11, 11, 11, 11);
        horizontalLayout_9->setObjectName(QString::fromUtf8("horizontalLayout_9"));
        horizontalLayout_9->setContentsMargins(60, 30, 60, 30);
        textBrowserWIFI = new QTextBrowser(pageWIFIConnect);
        textBrowserWIFI->setObjectName(QString::fromUtf8("textBrowserWIFI"));
        // Same gray, plain-text setup as the Bluetooth progress view.
        textBrowserWIFI->setStyleSheet(QString::fromUtf8("background-color: rgb(185, 185, 185);"));
        textBrowserWIFI->setAcceptRichText(false);
        textBrowserWIFI->setOpenLinks(false);
        horizontalLayout_9->addWidget(textBrowserWIFI);
        // Page 5.
        stackedWidget->addWidget(pageWIFIConnect);

        // 6: queues to uninstall.
        pageUninstallSelect = new QWidget();
        pageUninstallSelect->setObjectName(QString::fromUtf8("pageUninstallSelect"));
        verticalLayout_7 = new QVBoxLayout(pageUninstallSelect);
        verticalLayout_7->setSpacing(6);
        verticalLayout_7->setContentsMargins(11, 11, 11, 11);
        verticalLayout_7->setObjectName(QString::fromUtf8("verticalLayout_7"));
        listWidgetDriverList = new QListWidget(pageUninstallSelect);
        listWidgetDriverList->setObjectName(QString::fromUtf8("listWidgetDriverList"));
        // One row at a time can be selected, with icons shown at 96 x 96.
        listWidgetDriverList->setSelectionMode(QAbstractItemView::SingleSelection);
        listWidgetDriverList->setSelectionBehavior(QAbstractItemView::SelectRows);
        listWidgetDriverList->setIconSize(QSize(96, 96));
        verticalLayout_7->addWidget(listWidgetDriverList);
        frameUninstallTools = new QFrame(pageUninstallSelect);
        frameUninstallTools->setObjectName(QString::fromUtf8("frameUninstallTools"));
        frameUninstallTools->setMinimumSize(QSize(0, 40));
        // Fixed at 40 high. Its checkbox is placed by geometry, as the frame has no layout.
        frameUninstallTools->setMaximumSize(QSize(16777215, 40));
        frameUninstallTools->setFrameShape(QFrame::NoFrame);
        frameUninstallTools->setFrameShadow(QFrame::Raised);
        checkBoxAllUninstall = new QCheckBox(frameUninstallTools);
        checkBoxAllUninstall->setObjectName(QString::fromUtf8("checkBoxAllUninstall"));
        checkBoxAllUninstall->setGeometry(QRect(10, 10, 221, 20));
        verticalLayout_7->addWidget(frameUninstallTools);
        // Page 6.
        stackedWidget->addWidget(pageUninstallSelect);

        // 7: uninstall progress.
        pageUninstallProcess = new QWidget();
        pageUninstallProcess->setObjectName(QString::fromUtf8("pageUninstallProcess"));
        horizontalLayout_8 = new QHBoxLayout(pageUninstallProcess);
        horizontalLayout_8->setSpacing(6);
        horizontalLayout_8->setContentsMargins(11, 11, 11, 11);
        horizontalLayout_8->setObjectName(QString::fromUtf8("horizontalLayout_8"));
        horizontalLayout_8->setContentsMargins(60, 30, 60, 30);
        textBrowserUninstall = new QTextBrowser(pageUninstallProcess);
        textBrowserUninstall->setObjectName(QString::fromUtf8("textBrowserUninstall"));
        textBrowserUninstall->setStyleSheet(QString::fromUtf8("background-color: rgb(185, 185, 185);"));
        textBrowserUninstall->setAcceptRichText(false);
        textBrowserUninstall->setOpenLinks(false);
        horizontalLayout_8->addWidget(textBrowserUninstall);
        // Page 7.
        stackedWidget->addWidget(pageUninstallProcess);

        verticalLayout->addWidget(stackedWidget);

        // Navigation band.
        frameNavi = new QFrame(centralWidget);
        frameNavi->setObjectName(QString::fromUtf8("frameNavi"));
        // At least 60 high. Its layout spaces the two buttons 20 apart and leaves 20 on the right.
        frameNavi->setMinimumSize(QSize(0, 60));
        frameNavi->setFrameShape(QFrame::NoFrame);
        frameNavi->setFrameShadow(QFrame::Raised);
        horizontalLayout = new QHBoxLayout(frameNavi);
        horizontalLayout->setSpacing(20);
        horizontalLayout->setContentsMargins(11, 11, 11, 11);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        // -1 leaves the other sides to the style; only the right margin is set.
        horizontalLayout->setContentsMargins(-1, -1, 20, -1);
        // Expanding horizontally, it pushes Cancel and Continue to the right end of the band.
        horizontalSpacer = new QSpacerItem(585, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout->addItem(horizontalSpacer);
        btnCancel = new QToolButton(frameNavi);
        btnCancel->setObjectName(QString::fromUtf8("btnCancel"));
        btnCancel->setMinimumSize(QSize(100, 36));
        horizontalLayout->addWidget(btnCancel);
        btnContinue = new QToolButton(frameNavi);
        btnContinue->setObjectName(QString::fromUtf8("btnContinue"));
        // Both buttons are at least 100 x 36; scaleWidgets scales these minimums.
        btnContinue->setMinimumSize(QSize(100, 36));
        horizontalLayout->addWidget(btnContinue);
        verticalLayout->addWidget(frameNavi);

        // The window takes the central widget and with it the whole tree built above.
        VelInstallerClass->setCentralWidget(centralWidget);

        // Runs only after every widget it names exists.
        retranslateUi(VelInstallerClass);

        // The form starts on page 4, the Wi-Fi select page.
        stackedWidget->setCurrentIndex(4);

        // Connects the window's slots named on_<objectName>_<signal> to the matching widgets. A
        // changed object name silently drops such a connection.
        QMetaObject::connectSlotsByName(VelInstallerClass);
    }

    // Sets every visible text through translate with the context VelInstallerClass. It changes
    // only texts, so calling it again after setupUi just resets them.
    void retranslateUi(QMainWindow* VelInstallerClass)
    {
        VelInstallerClass->setWindowTitle(
            QCoreApplication::translate("VelInstallerClass", "VelInstaller", nullptr));
        labelMain->setText(QCoreApplication::translate("VelInstallerClass", "Main title", nullptr));
        labelSub->setText(QCoreApplication::translate("VelInstallerClass", "Sub title", nullptr));
        btnRefresh->setText(QCoreApplication::translate("VelInstallerClass", "Refresh", nullptr));
        groupBox->setTitle(QCoreApplication::translate("VelInstallerClass", "Please choose", nullptr));
        radioInstall->setText(
            QCoreApplication::translate("VelInstallerClass", "Install printer driver", nullptr));
        radioUninstall->setText(
            QCoreApplication::translate("VelInstallerClass", "Uninstall printer driver", nullptr));
        labelAttached->setText(QCoreApplication::translate(
            "VelInstallerClass", "How is this printer going to be attached?", nullptr));
        btnBluetooth->setText(QCoreApplication::translate("VelInstallerClass", "BT", nullptr));
        btnWifi->setText(QCoreApplication::translate("VelInstallerClass", "WIFI", nullptr));
        label_2->setText(QCoreApplication::translate("VelInstallerClass", "Bluetooth Connection", nullptr));
        // The trailing spaces are part of the source text and so of the lookup key. Trimming them
        // changes which translation is found.
        label_3->setText(
            QCoreApplication::translate("VelInstallerClass", "WIFI Connection          ", nullptr));
        checkBoxBTFilter->setText(QCoreApplication::translate("VelInstallerClass", "Filter", nullptr));
        labelPrinterModel_BT->setText(
            QCoreApplication::translate("VelInstallerClass", "Printer model", nullptr));
        labelBTPair->setText(QCoreApplication::translate(
            "VelInstallerClass", "Please pair the Bluetooth printer in system preferences.", nullptr));
        // Left without text; the button shows only its icon.
        toolButtonBTConfig->setText(QString());
        labelWifi->setText(QCoreApplication::translate("VelInstallerClass", "Printer WiFi", nullptr));
        labelPrinterModel->setText(
            QCoreApplication::translate("VelInstallerClass", "Printer model", nullptr));
        labelWifiPassword->setText(
            QCoreApplication::translate("VelInstallerClass", "Printer WiFi Password", nullptr));
        labelWifiPassword_2->setText(
            QCoreApplication::translate("VelInstallerClass", "Current WiFi Password", nullptr));
        // "..." shows until Refresh empties the label and a finished scan sets the home SSID.
        CurrentWifi->setText(QCoreApplication::translate("VelInstallerClass", "...", nullptr));
        checkBoxAllUninstall->setText(
            QCoreApplication::translate("VelInstallerClass", "All Uninstall", nullptr));
        btnCancel->setText(QCoreApplication::translate("VelInstallerClass", "Cancel", nullptr));
        btnContinue->setText(QCoreApplication::translate("VelInstallerClass", "Continue", nullptr));
    }
};

namespace Ui
{
// Adds nothing to the form class. It gives that class a name inside namespace Ui.
class VelInstallerClass : public Ui_VelInstallerClass
{};
} // namespace Ui

QT_END_NAMESPACE
