#include "velpos/PrinterManager.h"

#include <climits>

namespace velpos {

namespace {

bool beginsWith(const std::string& field, const std::string& prefix)
{
    return field.size() >= prefix.size() && field.compare(0, prefix.size(), prefix) == 0;
}

std::string optionText(const std::map<std::string, std::string>& options, const char* name)
{
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
}

PrinterInfoPtr makeRecord(const cups_dest_t& dest)
{
    auto record = std::make_shared<PrinterInfo>();
    if (dest.name)
        record->name = dest.name;
    if (dest.num_options <= 0 || !dest.options)
        return record;

    for (int i = 0; i < dest.num_options; ++i) {
        const cups_option_t& option = dest.options[i];
        if (option.name)
            record->options[option.name] = option.value ? option.value : "";
    }
    // Read from the copy: cupsGetOption expects the sorted arrays libcups builds itself.
    record->info = optionText(record->options, "printer-info");
    record->deviceUri = optionText(record->options, "device-uri");
    record->makeAndModel = optionText(record->options, "printer-make-and-model");
    const std::string state = optionText(record->options, "printer-state");
    record->state = state.empty() ? 5 : PrinterManager::ParseLeadingInt(state.c_str());
    record->online = record->state < 3;
    return record;
}

} // namespace

int PrinterManager::ParseLeadingInt(const char* text)
{
    if (!text)
        return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::vector<PrinterInfoPtr> PrinterManager::FromDests(int count, const cups_dest_t* dests,
                                                      bool onlineOnly, const std::string& uriPrefix,
                                                      const std::string& infoPrefix,
                                                      const std::string& thirdPrefix)
{
    std::vector<PrinterInfoPtr> result;
    if (count <= 0 || !dests)
        return result;
    for (int i = 0; i < count; ++i) {
        PrinterInfoPtr record = makeRecord(dests[i]);
        if (onlineOnly && !record->online)
            continue;
        if (!uriPrefix.empty() && !beginsWith(record->deviceUri, uriPrefix))
            continue;
        if (!infoPrefix.empty() && !beginsWith(record->info, infoPrefix))
            continue;
        if (!thirdPrefix.empty() && !beginsWith(record->text3, thirdPrefix))
            continue;
        result.push_back(std::move(record));
    }
    return result;
}

std::vector<PrinterInfoPtr> PrinterManager::GetAllPrinters(bool onlineOnly, const std::string& uriPrefix,
                                                           const std::string& infoPrefix,
                                                           const std::string& thirdPrefix)
{
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests(&dests);
    if (count <= 0)
        return {};
    std::vector<PrinterInfoPtr> result =
        FromDests(count, dests, onlineOnly, uriPrefix, infoPrefix, thirdPrefix);
    cupsFreeDests(count, dests);
    return result;
}

std::vector<std::string> PrinterManager::GetAllNames()
{
    std::vector<std::string> names;
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests(&dests);
    if (count <= 0)
        return names;
    for (int i = 0; i < count; ++i)
        names.emplace_back(dests[i].name ? dests[i].name : "");
    cupsFreeDests(count, dests);
    return names;
}

bool PrinterManager::QueueAbsent(const std::string& name)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     name.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
}

} // namespace velpos
