/*
 * Wraps an external translation library behind string and QString calls. Translate_SetLang selects
 * a language in the library and records it in _currLang, and TranslateU8 asks the library only
 * while _currLang is set, falling back to the source text. The language list arrives as JSON in a
 * fixed buffer and is parsed into LanguageInfo entries. getSystemLanguage reads the locale
 * variables in priority order, then Qt's UI languages.
 */
#include "app/services/Translate.h"

#include "app/shell/logger.h"
#include "platform/velresource/velresource.h"

#include <QLocale>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

std::string _currLang;

namespace
{
// The library writes at most BufferSize bytes; one more byte holds the terminating zero.
constexpr size_t BufferSize = 1024;

} // namespace

#define TRANSLATE_HERE spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}
#define TRANSLATE_LOG(level, ...) logger::get()->log(TRANSLATE_HERE, level, __VA_ARGS__)

const char* getSystemLanguage()
{
    // Because it is thread_local, the returned pointer stays valid after return until the same
    // thread calls again, and each thread has its own copy.
    thread_local std::string language;
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        language = value;
        // LANGUAGE is a priority list ("zh_CN:en"): its first entry is the preferred one.
        language = language.substr(0, language.find(':'));
        // A value that starts with a colon leaves nothing here, so the search moves on;
        // LANGUAGE=":en" is skipped this way.
        if (!language.empty())
            return language.c_str();
    }
    const QStringList ui = QLocale::system().uiLanguages();
    // Returns null rather than an empty string when no language is known; SystemLanguage turns
    // that into an empty QString.
    if (ui.isEmpty() || ui.first().isEmpty())
        return nullptr;
    language = ui.first().toStdString();
    return language.c_str();
}

QString SystemLanguage()
{
    const char* language = getSystemLanguage();
    return language ? QString::fromUtf8(language) : QString();
}

int Translate_Init() { return 0; }
int Translate_Uninit() { return 0; }

LanguageList Translate_GetLangList(const std::string& appId)
{
    LanguageList list;
    char buffer[BufferSize + 1] = {};
    size_t length = 0;
    const int result = GetLangList(appId.c_str(), buffer, BufferSize, &length);
    if (result != 0 || length == 0) {
        TRANSLATE_LOG(spdlog::level::warn, "GetLangList result code = {}", result);
        return list;
    }
    // The clamp keeps a reported length above BufferSize from placing the terminator past the
    // array: 2000 becomes 1024, and the zero lands in the extra byte.
    length = std::min(length, BufferSize);
    buffer[length] = '\0';
    TRANSLATE_LOG(spdlog::level::info, "GetLangList result:{}", buffer);

    try {
        // With exceptions enabled, malformed text, or a field of the wrong type in the loop, goes
        // to the catch below, which logs it and returns the entries gathered so far.
        const nlohmann::json root = nlohmann::json::parse(buffer, buffer + length, nullptr, true,
                                                          false);
        // Only an object without "langs" returns quietly; any other non-object root makes at()
        // throw.
        if (root.is_object() && !root.contains("langs"))
            return list;
        const nlohmann::json& langs = root.at("langs");
        if (!langs.is_array())
            return list;
        for (const nlohmann::json& item : langs) {
            auto info = std::make_shared<LanguageInfo>();
            info->lang = item.value("lang", std::string());
            info->name = item.value("name", std::string());
            info->no = item.value("no", 0);
            info->code = item.value("code", 0);
            info->order = item.value("order", 0);
            // Entries without a lang code or a name are dropped, and missing numeric fields
            // default to 0.
            if (!info->lang.empty() && !info->name.empty())
                list.push_back(info);
        }
    } catch (const std::exception& error) {
        logger::log_stream(TRANSLATE_HERE, spdlog::level::err, "") << error.what();
    }
    return list;
}

int Translate_SetLang(const std::string& appId, const std::string& lang)
{
    // An empty lang turns translation off without calling the library, so TranslateU8 then returns
    // its input unchanged.
    if (lang.empty()) {
        _currLang.clear();
        return 0;
    }
    TRANSLATE_LOG(spdlog::level::info, "Set lang: {} - {}", appId, lang);
    const int result = SetLang(appId.c_str(), lang.c_str());
    TRANSLATE_LOG(spdlog::level::warn, "SetLang result code = {}", result);
    // On failure _currLang is cleared, so translation stops rather than going on with the earlier
    // language.
    if (result == 0)
        _currLang = lang;
    else
        _currLang.clear();
    return result;
}

std::string TranslateU8(const std::string& text)
{
    std::string translated;
    if (!_currLang.empty()) {
        char buffer[BufferSize + 1] = {};
        size_t length = 0;
        const int result = GetTranslate(text.c_str(), buffer, BufferSize, &length);
        if (result != 0 || length == 0)
            TRANSLATE_LOG(spdlog::level::warn, "GetTranslate result code = {}, actual len = {}",
                          result, length);
        else
            translated.assign(buffer, std::min(length, BufferSize));
    }
    // An empty answer cannot be told from none, so it also yields the original text.
    return translated.empty() ? text : translated;
}

std::string Translate_File(const std::string&) { return std::string(); }

QString QTranslate(const std::string& text)
{
    // fromStdString decodes as UTF-8, so the library's answers are read as UTF-8.
    return QString::fromStdString(TranslateU8(text));
}
