// libvelresource through its C interface: the language list, selection, and the buffer
// contract (never more than size bytes, never half a character).
#include "platform/velresource/velresource.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Filler for the bytes past the size given to the library; any other value there shows a write
// beyond that size.
constexpr char kCanary = '\x7f';

// True when bytes is a sequence of whole UTF-8 characters.
bool wholeUtf8(const std::string& bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the character's length: below 0x80 one byte, 110xxxxx two, 1110xxxx
        // three, 11110xxx four. A stray continuation byte or anything higher yields 0 and fails.
        const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                          : (lead >> 3) == 0x1E ? 4 : 0;
        // A character running past the end fails, so a text cut mid-character is caught. For
        // "\xE4\xB8\xAD" the lead 0xE4 asks for three bytes, and both following bytes must match
        // 10xxxxxx.
        if (n == 0 || i + n > bytes.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

TEST(VelresourceTest, TranslatesBeforeSelectionNothing)
{
    char buffer[64] = {};
    // Set to 99 so the test can see the failing call write 0 into it.
    size_t length = 99;
    EXPECT_EQ(GetTranslate("Cancel", buffer, 63, &length), VELRES_NO_LANG);
    EXPECT_EQ(length, 0u);
}

TEST(VelresourceTest, LanguageListIsJsonWithChineseFirst)
{
    char buffer[1025] = {};
    size_t length = 0;
    ASSERT_EQ(GetLangList("Korvani_V1", buffer, 1024, &length), VELRES_OK);
    ASSERT_GT(length, 0u);
    ASSERT_LE(length, 1024u);
    // Parsed from length bytes rather than as a C string, so the result does not depend on a
    // terminating NUL.
    const auto root = nlohmann::json::parse(std::string(buffer, length));
    const auto& langs = root.at("langs");
    ASSERT_TRUE(langs.is_array());
    ASSERT_GE(langs.size(), 1u);
    EXPECT_EQ(langs[0].at("lang").get<std::string>().substr(0, 2), "zh");
    for (const auto& entry : langs) {
        EXPECT_FALSE(entry.at("name").get<std::string>().empty());
        EXPECT_TRUE(entry.at("no").is_number());
        EXPECT_TRUE(entry.at("code").is_number());
        EXPECT_TRUE(entry.at("order").is_number());
        // Every listed language code is accepted by SetLang.
        EXPECT_EQ(SetLang("Korvani_V1", entry.at("lang").get<std::string>().c_str()), VELRES_OK);
    }
}

TEST(VelresourceTest, SelectionAndLookup)
{
    char buffer[1025] = {};
    size_t length = 0;
    // Language codes are matched case-sensitively: zh_cn is refused though zh_CN is accepted.
    EXPECT_EQ(SetLang("Korvani_V1", "xx_XX"), VELRES_UNKNOWN_LANG);
    EXPECT_EQ(SetLang("Korvani_V1", "zh_cn"), VELRES_UNKNOWN_LANG);

    ASSERT_EQ(SetLang("Korvani_V1", "zh_CN"), VELRES_OK);
    ASSERT_EQ(GetTranslate("Cancel", buffer, 1024, &length), VELRES_OK);
    EXPECT_EQ(std::string(buffer, length), "取消");
    EXPECT_EQ(GetTranslate("No such text", buffer, 1024, &length), VELRES_NOT_FOUND);
    // A miss sets length to 0 as well as returning VELRES_NOT_FOUND.
    EXPECT_EQ(length, 0u);
    // Keys are the program's texts exactly, misspellings and blanks included.
    EXPECT_EQ(GetTranslate("Remove pinter done.", buffer, 1024, &length), VELRES_OK);
    EXPECT_EQ(GetTranslate("Remove printer done.", buffer, 1024, &length), VELRES_NOT_FOUND);
    EXPECT_EQ(GetTranslate("Cancel ", buffer, 1024, &length), VELRES_NOT_FOUND);
    ASSERT_EQ(GetTranslate(" failed: ", buffer, 1024, &length), VELRES_OK);
    EXPECT_EQ(std::string(buffer, length), " 失败：");
    EXPECT_EQ(GetTranslate("failed: ", buffer, 1024, &length), VELRES_NOT_FOUND);

    ASSERT_EQ(SetLang("Korvani_V1", "en_US"), VELRES_OK);
    ASSERT_EQ(GetTranslate("Cancel", buffer, 1024, &length), VELRES_OK);
    EXPECT_EQ(std::string(buffer, length), "Cancel");
}

TEST(VelresourceTest, NullArgumentsAreRefused)
{
    char buffer[16];
    size_t length = 0;
    EXPECT_EQ(GetLangList(nullptr, buffer, 16, &length), VELRES_BAD_ARGUMENT);
    EXPECT_EQ(GetLangList("a", nullptr, 16, &length), VELRES_BAD_ARGUMENT);
    EXPECT_EQ(GetLangList("a", buffer, 16, nullptr), VELRES_BAD_ARGUMENT);
    EXPECT_EQ(SetLang(nullptr, "zh_CN"), VELRES_BAD_ARGUMENT);
    EXPECT_EQ(SetLang("a", nullptr), VELRES_BAD_ARGUMENT);
    EXPECT_EQ(GetTranslate(nullptr, buffer, 16, &length), VELRES_BAD_ARGUMENT);
    EXPECT_EQ(GetTranslate("Cancel", nullptr, 16, &length), VELRES_BAD_ARGUMENT);
    EXPECT_EQ(GetTranslate("Cancel", buffer, 16, nullptr), VELRES_BAD_ARGUMENT);
}

// For every buffer size up to the whole text: at most size bytes, whole characters only, the
// bytes past size untouched, and a cut text reported as such.
TEST(VelresourceTest, SmallBuffersCutBetweenCharacters)
{
    ASSERT_EQ(SetLang("Korvani_V1", "zh_CN"), VELRES_OK);
    char full[1025] = {};
    size_t fullLength = 0;
    const char* source = "Please select the printer to uninstall or uninstall this tool.";
    ASSERT_EQ(GetTranslate(source, full, 1024, &fullLength), VELRES_OK);
    const std::string whole(full, fullLength);
    ASSERT_TRUE(wholeUtf8(whole));

    for (size_t size = 0; size <= whole.size(); ++size) {
        // Eight canary bytes beyond size catch any write past it.
        std::vector<char> buffer(size + 8, kCanary);
        size_t length = 12345;
        const int result = GetTranslate(source, buffer.data(), size, &length);
        // Only a buffer of the text's full byte size gives VELRES_OK; every smaller size, 0
        // included, gives VELRES_TRUNCATED.
        EXPECT_EQ(result, size == whole.size() ? VELRES_OK : VELRES_TRUNCATED) << size;
        ASSERT_LE(length, size);
        const std::string written(buffer.data(), length);
        EXPECT_EQ(written, whole.substr(0, length)) << size;
        EXPECT_TRUE(wholeUtf8(written)) << size;
        // length + 3 > size allows at most three unused bytes, the most that a dropped character
        // of up to four bytes can leave. With a text of two three-byte characters and size 5,
        // length 3 passes since 6 > 5.
        EXPECT_GT(length + 3, size) << "cut more than one character short at " << size;
        for (size_t i = size; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], kCanary) << "byte " << i << " written with size " << size;
    }
}

TEST(VelresourceTest, LongEnglishTextIsCutWithinTheBuffer)
{
    ASSERT_EQ(SetLang("Korvani_V1", "en_US"), VELRES_OK);
    // The text is 1023 ASCII bytes followed by a three-byte character. With size 1024 only one
    // byte is left, too few for that character, so the text is cut to 1023 bytes.
    const std::string text = std::string(1023, 'a') + "\xE4\xB8\xAD" + "tail";
    std::vector<char> buffer(1025, kCanary);
    size_t length = 0;
    EXPECT_EQ(GetTranslate(text.c_str(), buffer.data(), 1024, &length), VELRES_TRUNCATED);
    EXPECT_EQ(length, 1023u);
    // Byte 1023 stays a canary, so no terminating NUL is written into the spare byte either.
    EXPECT_EQ(buffer[1023], kCanary);
    EXPECT_EQ(buffer[1024], kCanary);
}
} // namespace
