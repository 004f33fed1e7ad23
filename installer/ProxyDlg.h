#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

class QCloseEvent;
class QLabel;
class QListWidget;
class Ui_ProxyDlgClass; // the form, from ProxyDlg.ui

// Lists the proxied printers, one row per running bridge, green while its link holds and red
// otherwise. Closing only hides it.
class ProxyDlg : public QDialog
{
    Q_OBJECT
public:
    explicit ProxyDlg(QWidget* parent = nullptr);
    ~ProxyDlg() override;

    QListWidget* listWidget() const;
    QLabel* label() const;

public slots:
    void onAddPrinter(QString printerName, QString model, QString targetAddress, QString hostAddress,
                      int hostPort, int proxyType);
    void onRemovePrinter(QString printerName);
    void onPrinterStateChanged(QString name, int state);
    void receivedMessage(int instanceId, QByteArray message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Ui_ProxyDlgClass* ui;
    QIcon m_greenIcon;
    QIcon m_redIcon;
};
