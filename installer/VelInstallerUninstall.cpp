// The installer window's uninstall road: the chosen queues, or every queue and then the tool.
#include "installer/VelInstaller.h"

#include "app/shell/LogCategories.h"
#include "installer/VelInstaller_p.h"
#include "installer/ui_VelInstaller.h"

#include "app/services/DriverDefine.h"
#include "app/services/ExecProcess.h"
#include "connect/PrinterDriver.h"
#include "installer/AppTray.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <stdlib.h>

namespace
{
// Each uninstall row keeps its queue name under this role.
constexpr int QueueNameRole = Qt::UserRole; // uninstall rows: the queue name

// The queue name of an uninstall row: its text up to the first " - ".
QString rowQueueName(const QListWidgetItem* item)
{
    const QString text = item->text();
    // Example: "Office_BT_AABBCC - Model X" gives "Office_BT_AABBCC". Text without " - " is
    // returned whole.
    const int cut = text.indexOf(QLatin1String(" - "));
    return cut < 0 ? text : text.left(cut);
}
} // namespace

using velinstaller::kContinueStyle;
using velinstaller::makeBox;
using velinstaller::shellQuoted;

// Lists the driver's printers, one row each, with the text "name - makeAndModel". An icon is set
// only when DriverDefine knows one. It then shows the uninstall page.
void VelInstaller::onUninstallDriverClicked()
{
    m_ui->listWidgetDriverList->clear();
    m_ui->btnContinue->setStyleSheet(QString::fromLatin1(kContinueStyle));
    for (const PrinterInfo& printer : m_driver->GetMOPrinters()) {
        auto* item = new QListWidgetItem(m_ui->listWidgetDriverList);
        item->setData(QueueNameRole, printer.name);
        item->setText(printer.name + QStringLiteral(" - ") + printer.makeAndModel);
        const QString icon = DriverDefine::GetDriverIcon(printer.makeAndModel);
        if (!icon.isEmpty())
            item->setIcon(QIcon(icon));
        item->setCheckState(Qt::Unchecked);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    // A ticked All Uninstall box still means every row.
    if (m_ui->checkBoxAllUninstall->isChecked())
        onCheckAllUninstall(Qt::Checked);
    m_ui->stackedWidget->setCurrentIndex(StepUninstallSelect);
}

// Ticks or clears every row. With all ticked, the list is disabled so rows cannot be unticked one
// by one. Any other state, PartiallyChecked included, re-enables it.
void VelInstaller::onCheckAllUninstall(int state)
{
    QListWidget* list = m_ui->listWidgetDriverList;
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(static_cast<Qt::CheckState>(state));
    list->setEnabled(state != Qt::Checked);
}

void VelInstaller::onUninstallDriverDoubleClicked(const QModelIndex& index)
{
    QListWidgetItem* item = m_ui->listWidgetDriverList->item(index.row());
    if (item)
        item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

// Continue's work on the uninstall page. The "everything" path always returns -1, having set the
// page itself, and a repeat while m_uninstallingSelf is set returns at once. The chosen-queues
// path warns on an empty choice, goes home when declined, and returns 0 after the removal request.
int VelInstaller::doUninstallSelect()
{
    const bool everything = m_ui->checkBoxAllUninstall->isChecked();
    QStringList names;
    QListWidget* list = m_ui->listWidgetDriverList;
    for (int i = 0; i < list->count(); ++i) {
        // Everything means every queue, whatever the rows' boxes show.
        if (everything || list->item(i)->checkState() == Qt::Checked)
            names << rowQueueName(list->item(i));
    }
    for (const QString& name : names)
        qCDebug(lcInstaller) << "printerName :" << name;

    // The two source texts are translated separately and joined by a line break. The result is
    // true only when Yes was clicked.
    auto confirm = [this](const char* first, const char* second) {
        QMessageBox* box = makeBox(this, QMessageBox::Question, QTranslate("Uninstall confirmation"),
                                   QTranslate(first) + QStringLiteral("\r\n") + QTranslate(second));
        QPushButton* yes = box->addButton(QTranslate("Yes"), QMessageBox::YesRole);
        box->addButton(QTranslate("No"), QMessageBox::NoRole);
        box->exec();
        const bool confirmed = box->clickedButton() == yes;
        delete box;
        return confirmed;
    };

    if (everything) {
        if (m_uninstallingSelf)
            return -1;
        if (confirm("Are you sure to uninstall all printers", "and uninstall this tool?")) {
            m_uninstallingSelf = true;
            m_ui->stackedWidget->setCurrentIndex(StepUninstallProcess);
            m_logView = m_ui->textBrowserUninstall;
            m_logView->clear();
            showProxyMessage(QTranslate("Uninstalling, please wait a moment ..."));
            qCDebug(lcInstaller) << "RemovePrinters list :" << names;
            // The removal request must go out before afterRemovals queues its follow-up, or the
            // self-uninstall could start ahead of the removals.
            emit m_driver->RemovePrinters(names);
            afterRemovals();
        }
        return -1;
    }
    if (names.isEmpty()) {
        QMessageBox::warning(this, QTranslate("Choose"),
                             QTranslate("Please choose the printer to be uninstall"));
        return -1;
    }
    if (!confirm("Please ensure thie printer drive is disconnected",
                 "or turn off before to uninstall the driver.")) {
        m_ui->stackedWidget->setCurrentIndex(StepHome);
        return -1;
    }
    m_logView = m_ui->textBrowserUninstall;
    m_logView->clear();
    showProxyMessage(QTranslate("Uninstalling, please wait a moment ..."));
    emit m_driver->RemovePrinters(names);
    m_ui->listWidgetDriverList->clear();
    return 0;
}

void VelInstaller::afterRemovals()
{
    // Requests run on the queue manager's thread one after another: this one runs once the
    // removals asked for just before have ended, and their messages are already on their way.
    QPointer<VelInstaller> self(this);
    // Two hops: the lambda runs in m_driver's thread after the earlier requests, then posts
    // checkAndUninstallSelf back to the window's thread. The QPointer stops the second hop if the
    // window was destroyed in between.
    QMetaObject::invokeMethod(
        m_driver,
        [self] {
            if (self)
                QMetaObject::invokeMethod(self.data(), &VelInstaller::checkAndUninstallSelf,
                                          Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// Copies the script into a fresh private folder, checks the copy, and runs it after
// m_uninstallDelayMs. Each failure clears m_uninstallingSelf so "everything" can be tried again,
// and removes the folder once one exists.
void VelInstaller::checkAndUninstallSelf()
{
    const QString source =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/uninstall_lomvard.sh");
    // The script runs with administrator rights: its copy lies in a folder of its own that
    // only this user can enter, made for this run, never at a name another user could plant.
    QByteArray folderTemplate =
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/velproxyprint-uninstall-XXXXXX"));
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700. On
    // failure it returns null and sets errno.
    if (!mkdtemp(folderTemplate.data())) {
        qCWarning(lcInstaller) << "No private folder for the uninstall script:" << strerror(errno);
        showProxyMessage(
            QTranslate("The uninstall script could not be copied; this tool was not uninstalled."));
        m_uninstallingSelf = false;
        return;
    }
    const QString folder = QFile::decodeName(folderTemplate);
    const QString copy = folder + QStringLiteral("/delete_me.sh");
    qCDebug(lcInstaller) << "cp:" << source << "to" << copy;

    ExecProcess runner;
    QStringList output;
    const int copied = runner.SyncExec(QStringLiteral("cp"), {source, copy}, output);
    const QFileInfo sourceInfo(source), copyInfo(copy);
    // The copy counts only if cp returned 0, both paths are regular files, the copy is not a
    // symbolic link, and the sizes match.
    if (copied != 0 || !sourceInfo.isFile() || !copyInfo.isFile() || copyInfo.isSymLink()
        || copyInfo.size() != sourceInfo.size()) {
        qCWarning(lcInstaller) << "Uninstall script not copied, cp result" << copied;
        showProxyMessage(
            QTranslate("The uninstall script could not be copied; this tool was not uninstalled."));
        QDir(folder).removeRecursively();
        m_uninstallingSelf = false;
        return;
    }
    // The path is captured by value. The timer is tied to this window, so it does not fire after
    // the window is destroyed.
    QTimer::singleShot(m_uninstallDelayMs, this, [this, copy] { runUninstallScript(copy); });
}

// Starts the copied script through startScriptWithSudo. If it cannot start, the folder is removed
// and the flag cleared, so the tool stays. Once it has started, the program quits through
// AppTray's own quit.
void VelInstaller::runUninstallScript(const QString& copyPath)
{
    const QString command = QStringLiteral("bash ") + shellQuoted(copyPath);
    if (!startScriptWithSudo(command)) {
        showProxyMessage(
            QTranslate("The uninstall script could not be started; this tool was not uninstalled."));
        QDir(QFileInfo(copyPath).path()).removeRecursively();
        m_uninstallingSelf = false;
        return;
    }
    AppTray::Instance()->Quit();
}
