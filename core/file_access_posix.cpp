// Files by UTF-8 path where the system takes UTF-8 paths itself (Linux, the
// page's runtime).
#include "core/file_access.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

// FileSeek narrows its int64_t offset to off_t; with a 32-bit off_t, offsets past 2 GiB would be
// cut short.
static_assert(sizeof(off_t) == 8, "package files need 64-bit file offsets");

std::FILE* OpenFileForReading(const std::string& utf8Path)
{
    if (PathHasInnerNul(utf8Path)) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(utf8Path.c_str(), "rb");
}

std::FILE* OpenFileForWriting(const std::string& utf8Path)
{
    if (PathHasInnerNul(utf8Path)) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(utf8Path.c_str(), "wb");
}

bool MoveFileOver(const std::string& fromPath, const std::string& toPath)
{
    if (PathHasInnerNul(fromPath) || PathHasInnerNul(toPath)) {
        errno = EINVAL;
        return false;
    }
    // rename replaces an existing target in one step, so toPath names either the old file or the
    // new one; across file systems it fails with EXDEV.
    return std::rename(fromPath.c_str(), toPath.c_str()) == 0;
}

bool RemoveFile(const std::string& utf8Path)
{
    return !PathHasInnerNul(utf8Path) && std::remove(utf8Path.c_str()) == 0;
}

namespace {
FileKind KindOfMode(mode_t mode)
{
    return S_ISREG(mode) ? FileKind::Regular : FileKind::Other;
}
} // namespace

FileKind KindOfFile(const std::string& utf8Path)
{
    if (PathHasInnerNul(utf8Path)) {
        errno = EINVAL;
        return FileKind::Missing;
    }
    struct stat info {};
    // stat follows symbolic links: a link to a regular file is Regular, a dangling one Missing.
    if (::stat(utf8Path.c_str(), &info) != 0)
        return FileKind::Missing;
    return KindOfMode(info.st_mode);
}

FileKind KindOfOpenFile(std::FILE* file)
{
    struct stat info {};
    // Asks the descriptor, not a path, so renaming or removing the file after it was opened does
    // not change the answer.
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
    // getcwd counts the terminator: "/tmp" needs maxChars of at least 5, and with 4 the result is
    // "".
    if (maxChars == 0 || getcwd(buffer.data(), maxChars) == nullptr)
        return {};
    // On success getcwd has written a terminator inside the buffer, so find cannot return npos
    // here.
    buffer.resize(buffer.find('\0'));
    return buffer;
}
