// Names between UTF-8 and UTF-16, and package files opened by name: a name
// that does not convert exactly is refused, never opened under another name;
// on Windows an open package cannot be rewritten, and long paths open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_access.h"
#include "core/wide_text.h"
#include "tests/support/temp_package.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Each row is converted in both directions, so a row holds only if the two functions are exact
// inverses on it. The rows sit on the edges where the encoded length changes.
TEST(WideText, ValidTextConvertsBothWays)
{
    // The surrogate row worked out: U+1F3AE less 0x10000 is 0xF3AE; its top ten bits, 0x3C, give
    // the high half D83C and its low ten bits, 0x3AE, the low half DFAE. The refusal test below
    // takes this same pair apart.
    const struct {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"empty", "", u""},
        {"ASCII", "update.dat", u"update.dat"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"Chinese", "固件", u"固件"},
        {"highest two- and three-byte values", "\xDF\xBF\xEF\xBF\xBF", u"\u07FF\uFFFF"},
        {"just below and above the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
        {"a surrogate pair", "\xF0\x9F\x8E\xAE", u"\U0001F3AE"},
        {"the highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is an optional, equal to the text only when it holds a value. The empty row
        // therefore demands an engaged empty string, not nullopt.
        EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16);
        EXPECT_EQ(Utf8FromUtf16(c.utf16), c.utf8);
    }
}

TEST(WideText, TextThatDoesNotConvertExactlyIsRefused)
{
    // The row ending in an ASCII byte is written as two literals because a hex escape takes every
    // hex digit after it, and the letter a is one.
    const struct {
        const char* name;
        std::string utf8;
    } utf8Cases[] = {
        {"a continuation byte as a lead", "a\x80"},
        {"a sequence cut short by the end", "\xE5\x9B"},
        {"a sequence cut short by an ASCII byte", "\xE5\x9B"
                                                  "a"},
        {"an overlong two-byte form", "\xC0\xAF"},
        {"an overlong three-byte form", "\xE0\x80\xAF"},
        {"an overlong four-byte form", "\xF0\x8F\xBF\xBF"},
        {"an encoded surrogate", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"a lead byte never used", "\xF5\x80\x80\x80"},
        {"a Latin-1 name", "caf\xE9.dat"},
    };
    for (const auto& c : utf8Cases)
        EXPECT_EQ(Utf16FromUtf8(c.utf8), std::nullopt) << c.name;

    // Three rows are built from single characters for the same reason: inside one literal, the a
    // after D83C would join the escape.
    const struct {
        const char* name;
        std::u16string utf16;
    } utf16Cases[] = {
        {"a high surrogate at the end", u"a\xD83C"},
        {"a high surrogate before a letter", std::u16string{u'\xD83C', u'a'}},
        {"a low surrogate alone", std::u16string{u'a', u'\xDFAE'}},
        {"a pair in the wrong order", std::u16string{u'\xDFAE', u'\xD83C'}},
    };
    for (const auto& c : utf16Cases)
        EXPECT_EQ(Utf8FromUtf16(c.utf16), std::nullopt) << c.name;
}

// Anything that takes the path as a C string stops at the NUL and sees the name of the package,
// which exists. The refusal thus has to come from looking at the whole string.
TEST(FileAccess, APathWithANulInsideIsRefusedNotOpenedAsItsStart)
{
    testpkg::TempDir dir;
    const std::string package = dir.Write("update.dat", std::vector<uint8_t>{1, 2, 3});
    // The NUL is added as a one-character string, since appending the literal "\0" would add
    // nothing.
    const std::string withNul = package + std::string(1, '\0') + ".txt";
    // Cleared first, because a successful call need not reset errno; the EINVAL checked below then
    // belongs to this call.
    errno = 0;
    std::FILE* file = OpenFileForReading(withNul);
    EXPECT_EQ(file, nullptr) << "opened " << package;
    EXPECT_EQ(errno, EINVAL);
    if (file)
        std::fclose(file);
    errno = 0;
    EXPECT_EQ(KindOfFile(withNul), FileKind::Missing);
    EXPECT_EQ(errno, EINVAL);

    // The counter-check: the package itself opens, so the refusals above were due to the NUL and
    // not to an unreadable file.
    file = OpenFileForReading(package);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(KindOfOpenFile(file), FileKind::Regular);
    std::fclose(file);
}

#ifdef _WIN32

// value() throws when the path has no exact UTF-8 form, which fails the test instead of letting it
// go on with another name.
std::string Utf8Path(const std::filesystem::path& path)
{
    return ExactUtf8FromWide(path.wstring()).value();
}

// Opens with no sharing and closes the handle before checking the count, so a short write leaves
// no handle behind to block later opens. A failed ASSERT returns only from this helper, not from
// the calling test.
void WriteWide(const std::filesystem::path& path, const std::string& bytes)
{
    const HANDLE file =
        CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(written, bytes.size());
}

TEST(FileAccessWindows, ANameThatIsNotValidUtf8IsRefusedNotOpenedUnderTheReplacementName)
{
    // Turned into UTF-16 with U+FFFD for the bad byte, the name would be
    // that of this other file, which exists.
    testpkg::TempDir dir;
    WriteWide(dir.Path() / L"pkg\uFFFD.dat", "other");
    const std::string bad = Utf8Path(dir.Path()) + "\\pkg\xFF.dat";
    errno = 0;
    std::FILE* file = OpenFileForReading(bad);
    EXPECT_EQ(file, nullptr);
    // A bad encoding gives EILSEQ, while the embedded NUL above gives EINVAL: callers can tell the
    // two refusals apart.
    EXPECT_EQ(errno, EILSEQ);
    if (file)
        std::fclose(file);
    errno = 0;
    EXPECT_EQ(KindOfFile(bad), FileKind::Missing);
    EXPECT_EQ(errno, EILSEQ);
}

TEST(FileAccessWindows, AnOpenPackageCanBeReadByOthersButNotWrittenRenamedOrDeleted)
{
    testpkg::TempDir dir;
    const std::filesystem::path path = dir.Path() / L"固件.dat";
    WriteWide(path, "package");
    const std::wstring wide = path.wstring();

    std::FILE* package = OpenFileForReading(Utf8Path(path));
    ASSERT_NE(package, nullptr);

    const struct {
        const char* name;
        DWORD access;
    } writers[] = {{"write", GENERIC_WRITE}, {"read and write", GENERIC_READ | GENERIC_WRITE}, {"delete", DELETE}};
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        // This open shares everything, so a sharing violation can only come from what the
        // package's own handle withholds. DELETE is the access needed to delete or rename a file.
        const HANDLE other = CreateFileW(wide.c_str(), w.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // An open that wrongly succeeds is closed, or its handle would disturb the cases after it.
        if (other != INVALID_HANDLE_VALUE)
            CloseHandle(other);
    }
    EXPECT_EQ(_wfopen(wide.c_str(), L"r+b"), nullptr) << "the C library's own open for writing";
    EXPECT_FALSE(DeleteFileW(wide.c_str()));
    EXPECT_FALSE(MoveFileW(wide.c_str(), (dir.Path() / L"moved.dat").wstring().c_str()));

    // Readers may: several controllers are updated from one package at once.
    std::FILE* second = OpenFileForReading(Utf8Path(path));
    EXPECT_NE(second, nullptr);
    char bytes[8] = {};
    // Read through the first handle after all the refused attempts: the content is still what was
    // written.
    EXPECT_EQ(std::fread(bytes, 1, 7, package), 7u);
    EXPECT_EQ(std::string(bytes, 7), "package");
    if (second)
        std::fclose(second);
    std::fclose(package);

    // Closed: it is the user's again.
    const HANDLE writer =
        CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
}

TEST(FileAccessWindows, APackageWhileAnotherProgramWritesItIsNotOpened)
{
    testpkg::TempDir dir;
    const std::filesystem::path path = dir.Path() / L"update.dat";
    WriteWide(path, "package");
    // The writer shares reading and writing, so it does not itself keep readers out. The open
    // fails because the reader refuses to share with a handle that already has write access.
    const HANDLE writer = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    errno = 0;
    std::FILE* file = OpenFileForReading(Utf8Path(path));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(errno, EACCES);
    if (file)
        std::fclose(file);
    CloseHandle(writer);
}

TEST(FileAccessWindows, PathsPastMaxPathOpen)
{
    testpkg::TempDir dir;
    // Two spellings of one folder grow together: the prefixed one for making and removing, the
    // plain one for the code under test. Windows does not normalise prefixed paths, so that one is
    // joined with backslashes by hand.
    std::wstring folder = L"\\\\?\\" + dir.Path().wstring();
    std::filesystem::path plain = dir.Path();
    // Made and removed with the extended-length prefix: the folder's own
    // clean-up would stop at MAX_PATH.
    std::vector<std::wstring> made;
    // Being a destructor, it also runs when an ASSERT leaves the test early, and before the older
    // dir cleans up. The file goes first and then the deepest folder, as RemoveDirectoryW removes
    // only empty ones.
    struct RemoveAfter {
        std::vector<std::wstring>& folders;
        std::wstring file;
        ~RemoveAfter()
        {
            DeleteFileW(file.c_str());
            for (auto it = folders.rbegin(); it != folders.rend(); ++it)
                RemoveDirectoryW(it->c_str());
        }
    } removeAfter{made, {}};
    // Each turn adds 29 characters while i has one digit. From a 50-character folder, nine turns
    // reach 311, past the limit of 260 + 40.
    for (int i = 0; plain.wstring().size() < MAX_PATH + 40; ++i) {
        const std::wstring name = L"folder-with-a-long-name-" + std::to_wstring(i) + L"-固件";
        folder += L"\\" + name;
        plain /= name;
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
        made.push_back(folder);
    }
    // Set before the file is written, so that a write failing halfway is cleaned up too.
    removeAfter.file = folder + L"\\update.dat";
    WriteWide(folder + L"\\update.dat", "long");
    const std::string path = Utf8Path(plain / L"update.dat");
    ASSERT_GT(path.size(), static_cast<size_t>(MAX_PATH));

    EXPECT_EQ(KindOfFile(path), FileKind::Regular);
    std::FILE* file = OpenFileForReading(path);
    ASSERT_NE(file, nullptr) << "errno " << errno;
    char bytes[4] = {};
    EXPECT_EQ(std::fread(bytes, 1, 4, file), 4u);
    EXPECT_EQ(std::string(bytes, 4), "long");
    std::fclose(file);
}

#endif

} // namespace
