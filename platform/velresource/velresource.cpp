// Translation library: the language list, the current language and a table of English source
// texts with their Simplified Chinese texts. English is the source language itself.
#include "platform/velresource/velresource.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace
{
struct Language
{
    const char* lang;
};

enum LanguageIndex { NoLanguage = -1, Chinese = 0, English = 1 };

// Listed in this order: the program selects the first entry for a Chinese system language.
const Language kLanguages[] = {{"zh_CN"}, {"en_US"}};

const char kLangList[] =
    "{\"langs\": ["
    "{\"lang\": \"zh_CN\", \"name\": \"\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\", "
    "\"no\": 1, \"code\": 2052, \"order\": 1}, "
    "{\"lang\": \"en_US\", \"name\": \"English\", \"no\": 2, \"code\": 1033, \"order\": 2}"
    "]}";

struct Entry
{
    const char* english;
    const char* chinese;
};

// Source texts exactly as the program writes them, misspellings included: they are the keys.
const Entry kChinese[] = {
    // Privileged-run dialog
    {"Please wait", "请稍候"},
    {"Installing printer driver program ...", "正在安装打印机驱动程序 ..."},
    {"Complete", "完成"},
    {"Execution failed, Error code: %1", "执行失败，错误代码：%1"},
    {"Execution successed", "执行成功"},
    // Why the administrator rights were not granted, as the osascript stand-in tells it
    {"administrator rights need pkexec, which cannot be run: it is not installed (package pkexec)",
     "获取管理员权限需要 pkexec，但无法运行它：pkexec 未安装（软件包 pkexec）"},
    {"administrator rights were not granted: no authentication agent is running, or this user is not "
     "authorized",
     "未获得管理员权限：没有正在运行的身份验证代理，或此用户未获授权"},
    {"the request for administrator rights was dismissed", "管理员权限请求已被取消"},
    // Queue manager
    {"Add printer success.", "添加打印机成功。"},
    {"Remove pinter: ", "移除打印机："},
    {"... OK", "... 完成"},
    {"Remove pinter done.", "移除打印机完成。"},
    {"Add printer failed: ", "添加打印机失败："},
    {"no free port for the print proxy.", "代理打印没有可用的端口。"},
    {" failed: ", " 失败："},
    {"the print proxy could not be set up for ", "无法为以下打印机设置代理打印："},
    {"Its queue could not be removed: ", "其打印队列也无法移除："},
    // Status window
    {"Printer Driver Tools", "打印机驱动工具"},
    {"Proxy print list", "代理打印列表"},
    // Menu-bar icon
    {"Status", "状态"},
    {"Manage", "管理"},
    {"Quit", "退出"},
    {"Proxy print", "代理打印"},
    {"Quit will affect the printing of Bluetooth printers.", "退出将影响蓝牙打印机的打印。"},
    {"Are you sure you want to quit?", "确定要退出吗？"},
    {"Yes", "是"},
    {"No", "否"},
    // Installer pages
    {"Choose mode", "选择模式"},
    {"Connect Printer", "连接打印机"},
    {"Please choose the printer you want to connect to", "请选择要连接的打印机"},
    {"Installing Bluetooth printer ...", "正在安装蓝牙打印机 ..."},
    {"The infomation for install details.", "安装详细信息。"},
    {"Please select WIFI and enter IP address", "请选择 WIFI 并输入 IP 地址"},
    {"Installing WIFI printer ...", "正在安装 WIFI 打印机 ..."},
    {"Uninstallation", "卸载"},
    {"Please select the printer to uninstall or uninstall this tool.",
     "请选择要卸载的打印机，或卸载本工具。"},
    {"Process result", "处理结果"},
    {"The infomation for uninstall details.", "卸载详细信息。"},
    {"Cancel", "取消"},
    {"Continue", "继续"},
    {"Done", "完成"},
    {"Uninstall", "卸载"},
    // Installer form
    {"Main title", "主标题"},
    {"Sub title", "副标题"},
    {"Refresh", "刷新"},
    {"Please choose", "请选择"},
    {"Install printer driver", "安装打印机驱动"},
    {"Uninstall printer driver", "卸载打印机驱动"},
    {"How is this printer going to be attached?", "这台打印机将如何连接？"},
    {"BT", "蓝牙"},
    {"WIFI", "WIFI"},
    {"Bluetooth Connection", "蓝牙连接"},
    {"WIFI Connection          ", "WIFI 连接          "},
    {"Filter", "筛选"},
    {"Printer model", "打印机型号"},
    {"Please pair the Bluetooth printer in system preferences.", "请在系统偏好设置中配对蓝牙打印机。"},
    {"Printer WiFi", "打印机 WiFi"},
    {"Printer WIFI", "打印机 WIFI"},
    {"Printer WiFi Password", "打印机 WiFi 密码"},
    {"Current WiFi Password", "当前 WiFi 密码"},
    {"All Uninstall", "全部卸载"},
    // Bluetooth install road
    {"Connected", "已连接"},
    {"Not Connected - ", "未连接 - "},
    {"Install Printer Driver", "安装打印机驱动"},
    {"This is the first time running and requires authorization to install the printer driver.",
     "首次运行需要授权以安装打印机驱动。"},
    {"OK", "确定"},
    {"Bluetooth Settings", "蓝牙设置"},
    {"Unable to search for printer, please open Bluetooth settings.", "无法搜索打印机，请打开蓝牙设置。"},
    {"Go to Settings", "前往设置"},
    {"The Bluetooth settings could not be opened. Please install blueman or gnome-control-center, or use "
     "bluetoothctl in a terminal.",
     "无法打开蓝牙设置。请安装 blueman 或 gnome-control-center，或在终端中使用 bluetoothctl。"},
    {"Scan ...", "扫描中 ..."},
    {"Stop", "停止"},
    {"The app needs to be restarted", "需要重新启动应用程序"},
    {"The system printer has been removed. A restart is required to continue the installation.",
     "系统打印机已被移除。需要重新启动才能继续安装。"},
    {"Choose", "选择"},
    {"Please choose a bluetooth printer to install", "请选择要安装的蓝牙打印机"},
    {"Bluetooth is not paired, please go to system settings to pair.",
     "蓝牙未配对，请前往系统设置进行配对。"},
    {"Bluetooth connect to %1 ...", "蓝牙正在连接 %1 ..."},
    {"Bluetooth socket state: ", "蓝牙连接状态："},
    {"Printer bluetooth connected!", "打印机蓝牙已连接！"},
    {"Install printer ... ", "正在安装打印机 ... "},
    {"Printer model query failed or the device did not respond as expected.",
     "打印机型号查询失败，或设备未按预期响应。"},
    {" not a known Printer!", " 不是已知的打印机！"},
    {"Bluetooth socket error", "蓝牙连接错误"},
    // Uninstall road
    {"Uninstall confirmation", "卸载确认"},
    {"Are you sure to uninstall all printers", "确定要卸载所有打印机"},
    {"and uninstall this tool?", "并卸载本工具吗？"},
    {"Uninstalling, please wait a moment ...", "正在卸载，请稍候 ..."},
    {"Please choose the printer to be uninstall", "请选择要卸载的打印机"},
    {"Please ensure thie printer drive is disconnected", "请确保该打印机已断开连接"},
    {"or turn off before to uninstall the driver.", "或在卸载驱动前将其关闭。"},
    {"The uninstall script could not be copied; this tool was not uninstalled.",
     "无法复制卸载脚本，本工具未被卸载。"},
    {"The uninstall script could not be started; this tool was not uninstalled.",
     "无法启动卸载脚本，本工具未被卸载。"},
    // Wi-Fi install road
    {"To configure the printer network, please connect one WIFI first.",
     "要配置打印机网络，请先连接一个 WIFI。"},
    {"Please choose printer model/wifi/password", "请选择打印机型号/WIFI/密码"},
    {"Connect to %1 ...", "正在连接 %1 ..."},
    {"Found printer ", "找到打印机 "},
    {"Install wifi printer ... ", "正在安装 WIFI 打印机 ... "},
    {"The WIFI name or password holds a double quote or a control character, which the printer cannot take.",
     "WIFI 名称或密码含有双引号或控制字符，打印机无法接收。"},
};

const std::unordered_map<std::string_view, const char*>& chineseTable()
{
    static const std::unordered_map<std::string_view, const char*> table = [] {
        std::unordered_map<std::string_view, const char*> map;
        for (const Entry& entry : kChinese)
            map.emplace(entry.english, entry.chinese);
        return map;
    }();
    return table;
}

std::atomic<int> g_current{NoLanguage};

// Copies text into the caller's buffer; a text that does not fit is cut before the first
// character that would not fit whole, so no UTF-8 sequence is ever split.
int copyOut(std::string_view text, char* buffer, size_t size, size_t* length)
{
    size_t n = text.size();
    int result = VELRES_OK;
    if (n > size) {
        n = size;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        result = VELRES_TRUNCATED;
    }
    if (n > 0)
        std::memcpy(buffer, text.data(), n);
    *length = n;
    return result;
}
} // namespace

extern "C" int GetLangList(const char* appId, char* buffer, size_t size, size_t* length)
{
    if (!appId || !buffer || !length)
        return VELRES_BAD_ARGUMENT;
    return copyOut(std::string_view(kLangList, sizeof kLangList - 1), buffer, size, length);
}

extern "C" int SetLang(const char* appId, const char* lang)
{
    if (!appId || !lang)
        return VELRES_BAD_ARGUMENT;
    for (int i = 0; i < static_cast<int>(sizeof kLanguages / sizeof kLanguages[0]); ++i) {
        if (std::strcmp(kLanguages[i].lang, lang) == 0) {
            g_current.store(i);
            return VELRES_OK;
        }
    }
    return VELRES_UNKNOWN_LANG;
}

extern "C" int GetTranslate(const char* text, char* buffer, size_t size, size_t* length)
{
    if (!text || !buffer || !length)
        return VELRES_BAD_ARGUMENT;
    *length = 0;
    switch (g_current.load()) {
    case English:
        return copyOut(text, buffer, size, length);
    case Chinese: {
        const auto& table = chineseTable();
        const auto found = table.find(text);
        if (found == table.end())
            return VELRES_NOT_FOUND;
        return copyOut(found->second, buffer, size, length);
    }
    default:
        return VELRES_NO_LANG;
    }
}
