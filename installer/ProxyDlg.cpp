/*
 * Shows the proxied printers in a fixed-size list built from the form. onAddPrinter appends a red
 * row named after the printer. onPrinterStateChanged turns every row with that name green on state
 * 1 and red on any other state. onRemovePrinter deletes every row with that name. Closing only
 * hides the dialog, so its rows outlive a close.
 */
#include "installer/ProxyDlg.h"

#include "app/shell/LogCategories.h"
#include "installer/ui_ProxyDlg.h"

#include "app/services/Translate.h"
#include "installer/WindowFit.h"

#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>

ProxyDlg::ProxyDlg(QWidget* parent) : QDialog(parent), ui(new Ui_ProxyDlgClass)
{
    ui->setupUi(this);
    // Dropping these hints takes away the fixed-size frame hint and the help button in the title
    // bar.
    setWindowFlags(windowFlags() & ~Qt::MSWindowsFixedSizeDialogHint & ~Qt::WindowContextHelpButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/Images/velproxyprint.png")));
    windowfit::fitToScreen(this, size(), QGuiApplication::primaryScreen());
    // The size is fixed only after the fit, so the shrunken size is the one kept.
    setFixedSize(size());
    m_greenIcon = QIcon(QStringLiteral(":/Images/Button-Blank-Green-icon-48.png"));
    m_redIcon = QIcon(QStringLiteral(":/Images/Button-Blank-Red-icon-48.png"));
    setWindowTitle(QTranslate("Printer Driver Tools") + QStringLiteral(" - 1.0"));
    ui->label->setText(QTranslate("Proxy print list"));
}

ProxyDlg::~ProxyDlg()
{
    delete ui;
}

QListWidget* ProxyDlg::listWidget() const
{
    return ui->listWidget;
}

QLabel* ProxyDlg::label() const
{
    return ui->label;
}

// Only the name and the port are used, and the port only in the log; every row starts red until a
// state change says otherwise.
void ProxyDlg::onAddPrinter(QString printerName, QString, QString, QString, int hostPort, int)
{
    qCDebug(lcInstaller) << "Add proxy printer" << printerName << ", proxy port:" << hostPort;
    auto* item = new QListWidgetItem(m_redIcon, printerName);
    ui->listWidget->addItem(item);
}

void ProxyDlg::onRemovePrinter(QString printerName)
{
    qCDebug(lcInstaller) << "remove proxy printer" << printerName;
    // Rows are walked from the end, so taking one out does not shift the rows still to be checked;
    // every duplicate of the name is removed.
    for (int row = ui->listWidget->count() - 1; row >= 0; --row) {
        if (ui->listWidget->item(row)->text() != printerName)
            continue;
        qCDebug(lcInstaller) << " --> remove proxy printer" << ui->listWidget->item(row)->text();
        // takeItem gives up the list's ownership, so the row has to be deleted here.
        delete ui->listWidget->takeItem(row);
    }
}

void ProxyDlg::onPrinterStateChanged(QString name, int state)
{
    qCDebug(lcInstaller) << "Proxy printer " << name << ", state change to" << state;
    for (int row = 0; row < ui->listWidget->count(); ++row) {
        QListWidgetItem* item = ui->listWidget->item(row);
        // Every row with the name is updated, so duplicates keep the same colour.
        if (item->text() == name)
            item->setIcon(state == 1 ? m_greenIcon : m_redIcon);
    }
}

void ProxyDlg::receivedMessage(int instanceId, QByteArray message)
{
    qCDebug(lcInstaller) << "Received message from instance: " << instanceId;
    qCDebug(lcInstaller) << "Message Text: " << message;
}

void ProxyDlg::closeEvent(QCloseEvent* event)
{
    hide();
    // Ignoring the event keeps the dialog alive after hide, so its rows and icons stay for the
    // next show.
    event->ignore();
}
