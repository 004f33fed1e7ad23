// The facade's handling of what a translation library may answer. This executable provides
// the library's three functions itself (they take precedence over libvelresource's), scripted
// per case, and reads the facade's log lines back from the real file logger.
#include "app/services/Translate.h"
#include "app/shell/logger.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

namespace
{
struct FakeLibrary
{
    int result = 0;
    std::string text;      // written into the buffer, at most size bytes
    long reportedLength = -1; // length stored; -1: the number of bytes written
    int calls = 0;
    std::string lastLang;
};
FakeLibrary g_list, g_set, g_translate;

int answer(FakeLibrary& fake, char* buffer, size_t size, size_t* length)
{
    ++fake.calls;
    const size_t n = std::min(size, fake.text.size());
    std::memcpy(buffer, fake.text.data(), n);
    *length = fake.reportedLength < 0 ? n : static_cast<size_t>(fake.reportedLength);
    return fake.result;
}
} // namespace

extern "C" int GetLangList(const char*, char* buffer, size_t size, size_t* length)
{
    return answer(g_list, buffer, size, length);
}

extern "C" int SetLang(const char*, const char* lang)
{
    ++g_set.calls;
    g_set.lastLang = lang;
    return g_set.result;
}

extern "C" int GetTranslate(const char*, char* buffer, size_t size, size_t* length)
{
    return answer(g_translate, buffer, size, length);
}

namespace
{
const std::string kAppId = "Korvani_V1";

// Lines logged close together may reach the file in any order, so the lines of a case are
// compared as a set. An expected line ending in "*" matches any line that begins like it.
::testing::AssertionResult sameLines(QStringList actual, const QStringList& expected)
{
    const QString shown = "\n  got: " + actual.join(" | ") + "\n  expected: " + expected.join(" | ");
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << shown.toStdString();
    for (const QString& pattern : expected) {
        const bool prefix = pattern.endsWith('*');
        const QString text = prefix ? pattern.chopped(1) : pattern;
        const auto found = std::find_if(actual.begin(), actual.end(), [&](const QString& line) {
            return prefix ? line.startsWith(text) : line == text;
        });
        if (found == actual.end())
            return ::testing::AssertionFailure() << shown.toStdString();
        actual.erase(found);
    }
    return ::testing::AssertionSuccess();
}

class FacadeTest : public ::testing::Test
{
protected:
    // One log file for the process: the logger opens its file once.
    static void SetUpTestSuite()
    {
        static QTemporaryDir dir;
        s_log = dir.filePath("logs/velproxy.log");
        logger::get()->init(s_log.toStdString(), false);
    }

    void SetUp() override
    {
        g_list = g_set = g_translate = FakeLibrary();
        Translate_SetLang(kAppId, "");
        startCase();
    }

    static void mark(const std::string& text)
    {
        logger::get()->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION},
                           spdlog::level::info, text.c_str());
    }

    static QString logText()
    {
        QFile file(s_log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Logs a mark and waits (bounded) until it is in the file.
    static void markAndWait(const std::string& text)
    {
        mark(text);
        const QString line = "] " + QString::fromStdString(text) + "\n";
        for (int i = 0; i < 1000 && !logText().contains(line); ++i)
            QThread::msleep(10);
        EXPECT_TRUE(logText().contains(line)) << "log line did not arrive: " << text;
    }

    // Starts a new section of facade lines. The file logger writes from a pool of threads, so
    // lines logged close together may reach the file in any order, and a line logged before
    // the section may even land after its opening mark. A line's time stamp is taken when it
    // is logged, so the section holds the lines stamped later than its opening mark.
    void startCase()
    {
        m_marker = "=== case " + std::to_string(++s_case) + " ===";
        markAndWait(m_marker);
        QThread::msleep(3);
    }

    // The time stamp of a log line: the text between its first brackets.
    static QString stamp(const QString& line)
    {
        return line.startsWith('[') ? line.mid(1, line.indexOf(']') - 1) : QString();
    }

    // The facade's lines since startCase, as "level text". Two closing marks, each awaited,
    // let the lines logged before them arrive.
    QStringList caseLines()
    {
        markAndWait(m_marker + " end 1");
        markAndWait(m_marker + " end 2");
        const QString text = logText();
        const QString opening = "] " + QString::fromStdString(m_marker) + "\n";
        const int markEnd = text.indexOf(opening);
        const int markStart = text.lastIndexOf('\n', markEnd) + 1;
        const QString openedAt = stamp(text.mid(markStart, markEnd - markStart));
        QStringList lines;
        for (const QString& line : text.mid(markStart).split('\n')) {
            const int source = line.indexOf("[Translate.cpp:");
            if (source < 0 || !(stamp(line) > openedAt))
                continue;
            const int levelStart = line.indexOf("] [") + 3;
            const QString level = line.mid(levelStart, line.indexOf(']', levelStart) - levelStart);
            lines << level + " " + line.mid(line.indexOf("] ", source) + 2);
        }
        return lines;
    }

    // The logger's pool threads may each hold a line for a while, so a line logged before the
    // closing marks can still be on its way: wait (bounded) for the lines to become expected.
    ::testing::AssertionResult caseLinesAre(const QStringList& expected)
    {
        QDeadlineTimer deadline(5000);
        for (;;) {
            const ::testing::AssertionResult same = sameLines(caseLines(), expected);
            if (same || deadline.hasExpired())
                return same;
            QThread::msleep(20);
        }
    }

    static QString s_log;
    static int s_case;
    std::string m_marker;
};
QString FacadeTest::s_log;
int FacadeTest::s_case = 0;

// ---------------------------------------------------------------------------------------------
// The language list.

struct ListCase
{
    const char* name;
    int result;
    std::string text;
    long reportedLength;
    std::vector<std::string> langs; // lang of each record kept
    QStringList lines;              // "level text"
};

std::ostream& operator<<(std::ostream& out, const ListCase& c) { return out << c.name; }

class LangListTest : public FacadeTest, public ::testing::WithParamInterface<ListCase>
{
};

QString resultLine(const std::string& text) { return "info GetLangList result:" + QString::fromStdString(text); }

TEST_P(LangListTest, KeepsCompleteEntriesAndLogs)
{
    const ListCase& c = GetParam();
    g_list.result = c.result;
    g_list.text = c.text;
    g_list.reportedLength = c.reportedLength;
    const LanguageList list = Translate_GetLangList(kAppId);
    std::vector<std::string> langs;
    for (const auto& info : list)
        langs.push_back(info->lang);
    EXPECT_EQ(langs, c.langs);
    EXPECT_TRUE(caseLinesAre(c.lines));
}

const std::string kTwo =
    R"({"langs": [{"lang": "zh_CN", "name": "Chinese", "no": 1, "code": 2052, "order": 1}, )"
    R"({"lang": "en_US", "name": "English", "no": 2, "code": 1033, "order": 2}]})";
const std::string kNoName = R"({"langs": [{"lang": "zh_CN", "name": ""}, {"lang": "en_US", "name": "English"}]})";
const std::string kBadOrder =
    R"({"langs": [{"lang": "zh_CN", "name": "Chinese"}, {"lang": "en_US", "name": "English", "order": "2"}]})";
const std::string kObject = R"({"langs": {"lang": "zh_CN", "name": "Chinese"}})";
const std::string kMissing = R"({"languages": []})";
const std::string kArrayRoot = R"([{"lang": "zh_CN", "name": "Chinese"}])";
const std::string kNotObjectEntry = R"({"langs": [{"lang": "zh_CN", "name": "Chinese"}, 5]})";
const std::string kComment = R"({"langs": [] /* none */})";
const std::string kNullName = R"({"langs": [{"lang": "zh_CN", "name": null}]})";

INSTANTIATE_TEST_SUITE_P(
    Answers, LangListTest,
    ::testing::Values(
        ListCase{"two_languages", 0, kTwo, -1, {"zh_CN", "en_US"}, {resultLine(kTwo)}},
        ListCase{"empty_name_dropped", 0, kNoName, -1, {"en_US"}, {resultLine(kNoName)}},
        ListCase{"langs_object_gives_nothing_silently", 0, kObject, -1, {}, {resultLine(kObject)}},
        ListCase{"langs_missing_gives_nothing_silently", 0, kMissing, -1, {}, {resultLine(kMissing)}},
        ListCase{"not_json", 0, "langs: zh", -1, {}, {resultLine("langs: zh"), "error *"}},
        ListCase{"comments_refused", 0, kComment, -1, {}, {resultLine(kComment), "error *"}},
        ListCase{"text_order_keeps_the_first", 0, kBadOrder, -1, {"zh_CN"},
                 {resultLine(kBadOrder), "error *"}},
        ListCase{"root_array", 0, kArrayRoot, -1, {}, {resultLine(kArrayRoot), "error *"}},
        ListCase{"entry_not_object", 0, kNotObjectEntry, -1, {"zh_CN"},
                 {resultLine(kNotObjectEntry), "error *"}},
        ListCase{"null_name", 0, kNullName, -1, {}, {resultLine(kNullName), "error *"}},
        ListCase{"library_failure", 3, kTwo, -1, {}, {"warning GetLangList result code = 3"}},
        ListCase{"zero_length", 0, "", -1, {}, {"warning GetLangList result code = 0"}},
        // A length past the buffer is trusted only up to the buffer's size.
        ListCase{"length_past_buffer", 0, std::string(1024, ' ') + "x", 4096, {},
                 {"info GetLangList result:*", "error *"}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// Numbers are carried as given; missing ones are zero.
TEST_F(FacadeTest, EntryFieldsAreCarried)
{
    g_list.text = R"({"langs": [{"lang": "en_US", "name": "English", "no": 2, "code": 1033, )"
                  R"("order": 3}, {"lang": "zh_CN", "name": "Chinese"}]})";
    const LanguageList list = Translate_GetLangList(kAppId);
    ASSERT_EQ(list.size(), 2u);
    const auto fields = [](const LanguageInfo& info) {
        return std::make_tuple(info.lang, info.name, info.no, info.code, info.order);
    };
    EXPECT_EQ(fields(*list[0]), std::make_tuple("en_US", "English", 2, 1033, 3));
    EXPECT_EQ(fields(*list[1]), std::make_tuple("zh_CN", "Chinese", 0, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// Selecting a language and translating.

TEST_F(FacadeTest, EmptyLanguageClearsWithoutLibraryOrLog)
{
    EXPECT_EQ(Translate_SetLang(kAppId, "zh_CN"), 0);
    EXPECT_EQ(_currLang, "zh_CN");
    startCase();
    const int calls = g_set.calls;
    EXPECT_EQ(Translate_SetLang(kAppId, ""), 0);
    EXPECT_EQ(g_set.calls, calls);
    EXPECT_TRUE(_currLang.empty());
    EXPECT_TRUE(caseLinesAre({}));
}

TEST_F(FacadeTest, SelectionLogsAndFollowsTheResult)
{
    g_set.result = 0;
    EXPECT_EQ(Translate_SetLang(kAppId, "zh_CN"), 0);
    EXPECT_EQ(g_set.lastLang, "zh_CN");
    EXPECT_EQ(_currLang, "zh_CN");
    g_set.result = 2;
    EXPECT_EQ(Translate_SetLang(kAppId, "fr_FR"), 2);
    EXPECT_TRUE(_currLang.empty());
    EXPECT_TRUE(caseLinesAre({"info Set lang: Korvani_V1 - zh_CN",
                                        "warning SetLang result code = 0",
                                        "info Set lang: Korvani_V1 - fr_FR",
                                        "warning SetLang result code = 2"}));
}

TEST_F(FacadeTest, NoSelectionMeansNoLibraryCall)
{
    g_translate.text = "never";
    EXPECT_EQ(TranslateU8("Cancel"), "Cancel");
    EXPECT_EQ(QTranslate("Cancel"), "Cancel");
    EXPECT_EQ(g_translate.calls, 0);
}

struct TranslateCase
{
    const char* name;
    int result;
    std::string text;
    long reportedLength;
    std::string shown;
    QStringList lines;
};

std::ostream& operator<<(std::ostream& out, const TranslateCase& c) { return out << c.name; }

class TranslateAnswerTest : public FacadeTest, public ::testing::WithParamInterface<TranslateCase>
{
};

TEST_P(TranslateAnswerTest, ShowsTranslationOrSource)
{
    const TranslateCase& c = GetParam();
    ASSERT_EQ(Translate_SetLang(kAppId, "zh_CN"), 0);
    startCase();
    g_translate.result = c.result;
    g_translate.text = c.text;
    g_translate.reportedLength = c.reportedLength;
    EXPECT_EQ(TranslateU8("Cancel"), c.shown);
    EXPECT_EQ(g_translate.calls, 1);
    EXPECT_TRUE(caseLinesAre(c.lines));
}

const std::string k1024(1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Answers, TranslateAnswerTest,
    ::testing::Values(
        TranslateCase{"translated", 0, "取消", -1, "取消", {}},
        TranslateCase{"zero_length", 0, "", -1, "Cancel",
                      {"warning GetTranslate result code = 0, actual len = 0"}},
        TranslateCase{"failure", 4, "", -1, "Cancel",
                      {"warning GetTranslate result code = 4, actual len = 0"}},
        TranslateCase{"full_buffer", 0, k1024, -1, k1024, {}},
        TranslateCase{"length_past_buffer", 0, k1024 + "yyyy", 4000, k1024, {}}),
    [](const ::testing::TestParamInfo<TranslateCase>& info) { return std::string(info.param.name); });

TEST_F(FacadeTest, QTranslateDecodesUtf8)
{
    ASSERT_EQ(Translate_SetLang(kAppId, "zh_CN"), 0);
    g_translate.text = "\xE5\x8F\x96\xE6\xB6\x88";
    EXPECT_EQ(QTranslate("Cancel"), QString::fromUtf8("取消"));
}
} // namespace
