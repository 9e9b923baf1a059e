/*
 * Gives the rest of the program one set of file calls over the Windows and POSIX libraries. Paths
 * come in and go out as UTF-8, which Windows needs converted to and from wide text. Offsets are
 * 64-bit on both sides, and a file's kind comes from the mode bits of a stat call, by path or by
 * open handle.
 */
#include "core/file_access.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <vector>
#include <windows.h>

#include "core/wide_text.h"
#else
#include <unistd.h>
#endif

#ifdef _WIN32

std::FILE* OpenFileForReading(const std::string& utf8Path)
{
    return _wfopen(WideFromUtf8(utf8Path).c_str(), L"rb");
}

namespace {
FileKind KindOfMode(unsigned short mode)
{
    return (mode & _S_IFMT) == _S_IFREG ? FileKind::Regular : FileKind::Other;
}
} // namespace

FileKind KindOfFile(const std::string& utf8Path)
{
    struct _stat64 info {};
    // Any failure counts as Missing, not just an absent file.
    if (_wstat64(WideFromUtf8(utf8Path).c_str(), &info) != 0)
        return FileKind::Missing;
    return KindOfMode(info.st_mode);
}

FileKind KindOfOpenFile(std::FILE* file)
{
    struct _stat64 info {};
    if (_fstat64(_fileno(file), &info) != 0)
        return FileKind::Missing;
    return KindOfMode(info.st_mode);
}

int64_t FileTell(std::FILE* file)
{
    return _ftelli64(file);
}

bool FileSeek(std::FILE* file, int64_t offset, int whence)
{
    return _fseeki64(file, offset, whence) == 0;
}

std::string CurrentDirectory(size_t maxChars)
{
    std::vector<wchar_t> buffer(maxChars);
    // maxChars includes the terminator: a 10-character directory needs 11. Zero is refused first,
    // because _wgetcwd given a null buffer would allocate one of its own.
    if (maxChars == 0 || _wgetcwd(buffer.data(), static_cast<int>(maxChars)) == nullptr)
        return {};
    return Utf8FromWide(buffer.data());
}

#else

static_assert(sizeof(off_t) == 8, "package files need 64-bit file offsets");

std::FILE* OpenFileForReading(const std::string& utf8Path)
{
    return std::fopen(utf8Path.c_str(), "rb");
}

namespace {
FileKind KindOfMode(mode_t mode)
{
    return S_ISREG(mode) ? FileKind::Regular : FileKind::Other;
}
} // namespace

FileKind KindOfFile(const std::string& utf8Path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is Regular and a dangling one
    // Missing.
    if (::stat(utf8Path.c_str(), &info) != 0)
        return FileKind::Missing;
    return KindOfMode(info.st_mode);
}

FileKind KindOfOpenFile(std::FILE* file)
{
    struct stat info {};
    // Asking the descriptor describes the file actually opened, even if its path has since been
    // renamed or replaced.
    if (fstat(fileno(file), &info) != 0)
        return FileKind::Missing;
    return KindOfMode(info.st_mode);
}

int64_t FileTell(std::FILE* file)
{
    return ftello(file);
}

bool FileSeek(std::FILE* file, int64_t offset, int whence)
{
    return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

std::string CurrentDirectory(size_t maxChars)
{
    std::string buffer(maxChars, '\0');
    if (maxChars == 0 || getcwd(buffer.data(), maxChars) == nullptr)
        return {};
    // Cuts the string at the terminator getcwd wrote, dropping the unused zero bytes.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

#endif
