#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cups/cups.h>

namespace velpos {

// Target of PrinterInfo::driver; nothing in the program creates one yet.
struct DriverInfo
{
    std::string name;
};

// One CUPS destination with all of its options. Fields that no caller fills or reads are
// kept so the record keeps its layout; they stay empty.
struct PrinterInfo
{
    std::string name;         // destination name; an instance name is not appended
    std::string info;         // "printer-info"
    std::string text3;        // never filled; only the third prefix filter looks at it
    std::string text4;
    std::string makeAndModel; // "printer-make-and-model"
    std::string text6;
    std::string deviceUri;    // "device-uri"
    std::string text8;
    std::string text9;
    // True only below state 3, so idle (3), processing (4) and stopped (5) queues all read
    // as not online; callers pass onlineOnly false and never rely on this flag.
    bool online = false;
    int scalar11 = 0;
    std::shared_ptr<DriverInfo> driver; // always empty
    std::string text13;
    int scalar14 = 0;
    int state = 0;                             // "printer-state"; 5 when absent or empty
    std::map<std::string, std::string> options; // every option of the destination
};

using PrinterInfoPtr = std::shared_ptr<PrinterInfo>;

class PrinterManager
{
public:
    // Every destination of the default scheduler (instances included, in libcups' order)
    // that passes the filters. Empty prefixes do not filter; a field passes a prefix when it
    // begins with it byte for byte. No scheduler or no destination gives an empty list.
    static std::vector<PrinterInfoPtr> GetAllPrinters(bool onlineOnly, const std::string& uriPrefix,
                                                      const std::string& infoPrefix,
                                                      const std::string& thirdPrefix);

    // The same records and filters over a destination array the caller already holds.
    static std::vector<PrinterInfoPtr> FromDests(int count, const cups_dest_t* dests, bool onlineOnly,
                                                 const std::string& uriPrefix,
                                                 const std::string& infoPrefix,
                                                 const std::string& thirdPrefix);

    // The name of every destination of the default scheduler, instances included, in libcups'
    // order; none when there is no scheduler.
    static std::vector<std::string> GetAllNames();

    // Whether the default scheduler says it has no queue of that name. A scheduler that cannot
    // be asked does not say so.
    static bool QueueAbsent(const std::string& name);

    // Reads a number as atoi does (blanks, optional sign, leading digits; none give 0),
    // but saturates instead of overflowing.
    static int ParseLeadingInt(const char* text);
};

} // namespace velpos
