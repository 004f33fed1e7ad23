// The job's print settings, read once from the queue's PPD with the job's options marked in.
#pragma once

#include <ctime>

#include <cups/ppd.h>

enum { MOREL_KEYWORD_SIZE = 41, MOREL_OUTPUT_FILE_SIZE = 256 };

struct Settings {
    char PageSize[MOREL_KEYWORD_SIZE];
    float pageWidth;  // mm
    float pageHeight; // mm
    char Resolution[MOREL_KEYWORD_SIZE];
    char MediaMethod[MOREL_KEYWORD_SIZE];
    char PaperType[MOREL_KEYWORD_SIZE];
    int GapsHeight; // mm
    char PostAction[MOREL_KEYWORD_SIZE];
    char Occurrence[MOREL_KEYWORD_SIZE];
    char Origin[MOREL_KEYWORD_SIZE];
    int MirrorImage;
    int NegativeImage;
    int ZippedImage;
    int halftoneType; // DitherType
    char PrintSpeed[MOREL_KEYWORD_SIZE];
    int Darkness;
    int Brightness;
    int DirectBuffer;
    int StoredGraphics;
    int OptionDisplayUnit;
    char FilterOutputFile[MOREL_OUTPUT_FILE_SIZE];
    int ForceRotation;
    // The PPD's largest medium in points: its page sizes and the custom-size maximum.
    float maxMediaWidth;
    float maxMediaLength;
};

void parseSettings(Settings* settings, const char* options);
void getPageWidthPageHeight(ppd_file_t* ppd, Settings* settings);
void getLargestMedium(ppd_file_t* ppd, Settings* settings);
void parseCustomSettings(ppd_file_t* ppd, const char* options);
double getCustomValueFromArgs(const char* options, const char* name, bool* found);
double getCustomRealValueFromPPD(ppd_file_t* ppd, const char* name, const char* prefix);

ppd_choice_t* morelPpdGetChoice(ppd_file_t* ppd, const char* keyword);
const char* morelPpdGetChoiceAsStrDefault(ppd_file_t* ppd, const char* keyword, const char* defaultValue);
int morelPpdGetChoiceAsIntDefault(ppd_file_t* ppd, const char* keyword, int defaultValue);
signed char morelPpdGetChoiceAsBoolDefault(ppd_file_t* ppd, const char* keyword, signed char defaultValue);
const char* morelPpdGetAttrAsStrDefault(ppd_file_t* ppd, const char* name, const char* specifier,
                                        const char* defaultValue);
double morelPpdGetAttrAsFloatDefault(ppd_file_t* ppd, const char* name, const char* specifier,
                                     double defaultValue);

// The record file name: "<prefix>-YYYYMMDDhhmmss.bin" for the given local time.
void morelFormatRecordFileName(char* out, const char* prefix, const struct tm& localTime);
