#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

// One language offered by the translation library.
struct LanguageInfo
{
    std::string lang; // code that Translate_SetLang accepts
    std::string name;
    int no = 0;
    int code = 0;
    int order = 0;
};

using LanguageList = std::vector<std::shared_ptr<LanguageInfo>>;

// Language last selected successfully; empty while nothing is translated.
extern std::string _currLang;

// The user's preferred language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, else Qt's system locale),
// UTF-8, or null. The text is only valid until the next call on the same thread: copy it.
const char* getSystemLanguage();
QString SystemLanguage();

int Translate_Init();
int Translate_Uninit();
LanguageList Translate_GetLangList(const std::string& appId);
int Translate_SetLang(const std::string& appId, const std::string& lang);
// The translation of an English UTF-8 text into the selected language, or the text itself.
std::string TranslateU8(const std::string& text);
std::string Translate_File(const std::string& file);
QString QTranslate(const std::string& text);
