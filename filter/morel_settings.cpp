#include "morel_settings.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <cups/cups.h>

#include "morel_common.h"

// libcups marks the PPD interface deprecated, yet it is the filter's source of settings.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

int decimalInt(const char* text)
{
    const long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

signed char toSigned8(long value)
{
    int low = static_cast<int>(static_cast<unsigned long>(value) & 0xFFu);
    if (low > 127)
        low -= 256;
    return static_cast<signed char>(low);
}

double leadingDouble(const char* text)
{
    char* end = nullptr;
    const double value = strtod(text, &end);
    return end == text ? 0.0 : value;
}

int offsetDots(double mm, int dotsPerMm)
{
    const double dots = std::round(mm * dotsPerMm);
    // Out-of-range offsets from the job options would overflow the conversion.
    if (!std::isfinite(dots) || dots > INT_MAX || dots < -static_cast<double>(INT_MAX))
        return 0;
    return static_cast<int>(dots);
}

} // namespace

ppd_choice_t* morelPpdGetChoice(ppd_file_t* ppd, const char* keyword)
{
    if (!ppd || !keyword)
        return nullptr;
    ppd_choice_t* choice = ppdFindMarkedChoice(ppd, keyword);
    if (choice)
        return choice;
    ppd_option_t* option = ppdFindOption(ppd, keyword);
    if (!option)
        return nullptr;
    return ppdFindChoice(option, option->defchoice);
}

const char* morelPpdGetChoiceAsStrDefault(ppd_file_t* ppd, const char* keyword, const char* defaultValue)
{
    const ppd_choice_t* choice = morelPpdGetChoice(ppd, keyword);
    return choice ? choice->choice : defaultValue;
}

int morelPpdGetChoiceAsIntDefault(ppd_file_t* ppd, const char* keyword, int defaultValue)
{
    const ppd_choice_t* choice = morelPpdGetChoice(ppd, keyword);
    return choice ? decimalInt(choice->choice) : defaultValue;
}

signed char morelPpdGetChoiceAsBoolDefault(ppd_file_t* ppd, const char* keyword, signed char defaultValue)
{
    const ppd_choice_t* choice = morelPpdGetChoice(ppd, keyword);
    if (!choice)
        return toSigned8(defaultValue);
    if (strcasecmp(choice->choice, "true") == 0 || strcasecmp(choice->choice, "yes") == 0)
        return 1;
    if (strcasecmp(choice->choice, "false") == 0 || strcasecmp(choice->choice, "no") == 0)
        return 0;
    return toSigned8(strtol(choice->choice, nullptr, 10));
}

const char* morelPpdGetAttrAsStrDefault(ppd_file_t* ppd, const char* name, const char* specifier,
                                        const char* defaultValue)
{
    if (!ppd || !name)
        return defaultValue;
    const ppd_attr_t* attr = ppdFindAttr(ppd, name, specifier);
    return attr && attr->value ? attr->value : defaultValue;
}

double morelPpdGetAttrAsFloatDefault(ppd_file_t* ppd, const char* name, const char* specifier,
                                     double defaultValue)
{
    if (!ppd || !name)
        return defaultValue;
    const ppd_attr_t* attr = ppdFindAttr(ppd, name, specifier);
    return attr && attr->value ? strtod(attr->value, nullptr) : defaultValue;
}

double getCustomValueFromArgs(const char* options, const char* name, bool* found)
{
    *found = false;
    if (!options || !name)
        return 0.0;
    char key[129];
    snprintf(key, sizeof key, "%.127s=", name);
    const char* at = strstr(options, key);
    if (!at)
        return 0.0;
    *found = true;
    const char* value = at + strlen(key);
    if (strncmp(value, "Custom.", 7) == 0)
        value += 7;
    return leadingDouble(value);
}

double getCustomRealValueFromPPD(ppd_file_t* ppd, const char* name, const char* prefix)
{
    if (!ppd || !name)
        return 0.0;
    const ppd_option_t* option = ppdFindOption(ppd, name);
    if (!option || option->defchoice[0] == '\0' || strcmp(option->defchoice, "None") == 0)
        return 0.0;
    const char* value = option->defchoice;
    // libcups keeps a choice keyword that begins with "Custom" apart from the custom-value
    // syntax by putting "_" before it; the PPD itself says "Custom.<mm>".
    if (prefix && value[0] == '_' && strncmp(value + 1, prefix, strlen(prefix)) == 0)
        ++value;
    if (prefix && strncmp(value, prefix, strlen(prefix)) == 0)
        value += strlen(prefix);
    return leadingDouble(value);
}

void parseCustomSettings(ppd_file_t* ppd, const char* options)
{
    const char* resolution = morelPpdGetChoiceAsStrDefault(ppd, "Resolution", "");
    int dotsPerMm = 8;
    if (strncmp(resolution, "300", 3) == 0)
        dotsPerMm = 12;
    else if (strncmp(resolution, "600", 3) == 0)
        dotsPerMm = 24;

    // Both lookups share one flag, so only PageOffsetX decides where the offsets come from.
    bool found = false;
    double y = getCustomValueFromArgs(options, "PageOffsetY", &found);
    double x = getCustomValueFromArgs(options, "PageOffsetX", &found);
    if (!found) {
        y = getCustomRealValueFromPPD(ppd, "PageOffsetY", "Custom.");
        x = getCustomRealValueFromPPD(ppd, "PageOffsetX", "Custom.");
    }
    offsetX = offsetDots(x, dotsPerMm);
    offsetY = offsetDots(y, dotsPerMm);
}

void getPageWidthPageHeight(ppd_file_t* ppd, Settings* settings)
{
    const char* name = morelPpdGetChoiceAsStrDefault(ppd, "PageSize", "");
    settings->pageWidth = 0;
    settings->pageHeight = 0;
    morelLogCommon(MOREL_LOG_DEBUG, "PageSizeName: %s", name);
    ppd_size_t* size = ppd ? ppdPageSize(ppd, name) : nullptr;
    if (!size)
        return;
    morelLogCommon(MOREL_LOG_DEBUG, "Custom Size: (%f,%f,%f,%f,%f,%f)", size->width, size->length, size->left,
                   size->bottom, size->right, size->top);
    settings->pageWidth = static_cast<float>(size->width * 0.3528);
    settings->pageHeight = static_cast<float>(size->length * 0.3528);
    morelLogCommon(MOREL_LOG_DEBUG, "Set page size: width %f mm, height %f mm", settings->pageWidth,
                   settings->pageHeight);
}

void getLargestMedium(ppd_file_t* ppd, Settings* settings)
{
    float width = 0;
    float length = 0;
    for (int i = 0; ppd && i < ppd->num_sizes; ++i) {
        const ppd_size_t& size = ppd->sizes[i];
        // The custom entry holds the size a job asked for, not one the printer offers.
        if (strcmp(size.name, "Custom") == 0)
            continue;
        width = std::max(width, size.width);
        length = std::max(length, size.length);
    }
    if (ppd && ppd->variable_sizes) {
        width = std::max(width, ppd->custom_max[0]);
        length = std::max(length, ppd->custom_max[1]);
    }
    settings->maxMediaWidth = width;
    settings->maxMediaLength = length;
}

void morelFormatRecordFileName(char* out, const char* prefix, const struct tm& t)
{
    snprintf(out, MOREL_OUTPUT_FILE_SIZE, "%s-%d%02d%02d%02d%02d%02d.bin", prefix, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

void parseSettings(Settings* settings, const char* options)
{
    const char* ppdPath = getenv("PPD");
    ppd_file_t* ppd = ppdPath ? ppdOpenFile(ppdPath) : nullptr;
    ppdMarkDefaults(ppd);
    cups_option_t* parsed = nullptr;
    const int count = cupsParseOptions(options, 0, &parsed);
    if (count > 0) {
        cupsMarkOptions(ppd, count, parsed);
        cupsFreeOptions(count, parsed);
    }

    memset(settings, 0, sizeof *settings);
    morelStrCpy(settings->PageSize, morelPpdGetChoiceAsStrDefault(ppd, "PageSize", ""), MOREL_KEYWORD_SIZE);
    morelStrCpy(settings->Resolution, morelPpdGetChoiceAsStrDefault(ppd, "Resolution", ""), MOREL_KEYWORD_SIZE);
    parseCustomSettings(ppd, options);
    morelStrCpy(settings->MediaMethod, morelPpdGetChoiceAsStrDefault(ppd, "MediaMethod", ""), MOREL_KEYWORD_SIZE);
    morelStrCpy(settings->PaperType, morelPpdGetChoiceAsStrDefault(ppd, "PaperType", ""), MOREL_KEYWORD_SIZE);
    settings->GapsHeight = morelPpdGetChoiceAsIntDefault(ppd, "GapsHeight", 0);
    morelStrCpy(settings->PostAction, morelPpdGetChoiceAsStrDefault(ppd, "PostAction", ""), MOREL_KEYWORD_SIZE);
    morelStrCpy(settings->Occurrence, morelPpdGetChoiceAsStrDefault(ppd, "Occurrence", ""), MOREL_KEYWORD_SIZE);
    morelStrCpy(settings->Origin, morelPpdGetChoiceAsStrDefault(ppd, "Origin", ""), MOREL_KEYWORD_SIZE);
    settings->halftoneType = morelHalftoneTypeFromStr(morelPpdGetChoiceAsStrDefault(ppd, "HalftoneType", ""));
    settings->MirrorImage = morelPpdGetChoiceAsBoolDefault(ppd, "MirrorImage", 0);
    settings->NegativeImage = morelPpdGetChoiceAsBoolDefault(ppd, "NegativeImage", 0);
    settings->ZippedImage = morelPpdGetChoiceAsBoolDefault(ppd, "ZIP", 0);
    morelStrCpy(settings->PrintSpeed, morelPpdGetChoiceAsStrDefault(ppd, "PrintSpeed", ""), MOREL_KEYWORD_SIZE);
    settings->Darkness = morelPpdGetChoiceAsIntDefault(ppd, "Darkness", 0);
    settings->Brightness = morelPpdGetChoiceAsIntDefault(ppd, "Brightness", 0);
    settings->DirectBuffer = 0;
    settings->StoredGraphics = 0;
    settings->OptionDisplayUnit = 0;
    getPageWidthPageHeight(ppd, settings);
    getLargestMedium(ppd, settings);
    settings->ForceRotation = morelPpdGetChoiceAsIntDefault(ppd, "ForceRotation", 0);

    if (morelPpdGetChoiceAsIntDefault(ppd, "RecordPrinterCommands", 0) > 0) {
        const char* prefix = morelPpdGetAttrAsStrDefault(ppd, "morelFilterOutputFile", nullptr, "");
        const time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        morelFormatRecordFileName(settings->FilterOutputFile, prefix, local);
    }

    morelLogCommon(MOREL_LOG_DEBUG, "settings->Resolution:%s", settings->Resolution);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->MediaMethod:%s", settings->MediaMethod);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->PaperType:%s", settings->PaperType);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->GapsHeight:%d", settings->GapsHeight);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->PostAction:%s", settings->PostAction);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->Occurrence:%s", settings->Occurrence);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->Origin:%s", settings->Origin);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->MirrorImage:%d", settings->MirrorImage);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->NegativeImage:%d", settings->NegativeImage);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->ZippedImage:%d", settings->ZippedImage);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->PrintSpeed:%s", settings->PrintSpeed);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->Darkness:%d", settings->Darkness);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->halftoneType:%d", settings->halftoneType);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->DirectBuffer:%d", settings->DirectBuffer);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->StoredGraphics:%d", settings->StoredGraphics);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->OptionDisplayUnit:%d", settings->OptionDisplayUnit);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->PageSize:%s", settings->PageSize);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->pageWidth:%f", settings->pageWidth);
    morelLogCommon(MOREL_LOG_DEBUG, "settings->pageHeight:%f", settings->pageHeight);

    ppdClose(ppd);
}
