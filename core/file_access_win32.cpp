// Files by UTF-8 path on Windows: through the wide-character calls, with the
// extended-length prefix past MAX_PATH.
#include "core/file_access.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/wide_text.h"

namespace {

// The path in the system's wide characters, ready for a file call: names
// past MAX_PATH get the extended-length prefix (made from the full path,
// since the system does not normalise a prefixed one). nullopt, with errno
// set, for a path that cannot be converted exactly.
std::optional<std::wstring> SystemPath(const std::string& utf8Path)
{
    if (PathHasInnerNul(utf8Path)) {
        errno = EINVAL;
        return std::nullopt;
    }
    std::optional<std::wstring> path = ExactWideFromUtf8(utf8Path);
    if (!path) {
        errno = EILSEQ;
        return std::nullopt;
    }
    if (path->size() < MAX_PATH || path->rfind(L"\\\\?\\", 0) == 0)
        return path;
    const DWORD needed = GetFullPathNameW(path->c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return path;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path->c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return path;
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) // a UNC path: \\server\share
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int ErrnoFromWindows(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    default:
        return EIO;
    }
}

} // namespace

std::FILE* OpenFileForReading(const std::string& utf8Path)
{
    const std::optional<std::wstring> path = SystemPath(utf8Path);
    if (!path)
        return nullptr;
    // Read sharing only: a package must not change under a transfer, but
    // other readers are welcome (several controllers updated at once from
    // one package each open it).
    const HANDLE handle = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = ErrnoFromWindows(GetLastError());
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "rb");
    if (!file) {
        const int error = errno;
        _close(fd); // closes the handle too
        errno = error;
    }
    return file;
}

std::FILE* OpenFileForWriting(const std::string& utf8Path)
{
    const std::optional<std::wstring> path = SystemPath(utf8Path);
    if (!path)
        return nullptr;
    return _wfopen(path->c_str(), L"wb");
}

bool MoveFileOver(const std::string& fromPath, const std::string& toPath)
{
    const std::optional<std::wstring> from = SystemPath(fromPath);
    const std::optional<std::wstring> to = SystemPath(toPath);
    if (!from || !to)
        return false;
    if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
        errno = ErrnoFromWindows(GetLastError());
        return false;
    }
    return true;
}

bool RemoveFile(const std::string& utf8Path)
{
    const std::optional<std::wstring> path = SystemPath(utf8Path);
    return path && DeleteFileW(path->c_str());
}

namespace {
FileKind KindOfMode(unsigned short mode)
{
    return (mode & _S_IFMT) == _S_IFREG ? FileKind::Regular : FileKind::Other;
}
} // namespace

FileKind KindOfFile(const std::string& utf8Path)
{
    const std::optional<std::wstring> path = SystemPath(utf8Path);
    if (!path)
        return FileKind::Missing;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesExW(path->c_str(), GetFileExInfoStandard, &info)) {
        errno = ErrnoFromWindows(GetLastError());
        return FileKind::Missing;
    }
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ? FileKind::Other
                                                                                             : FileKind::Regular;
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
    if (maxChars == 0 || _wgetcwd(buffer.data(), static_cast<int>(maxChars)) == nullptr)
        return {};
    return ExactUtf8FromWide(buffer.data()).value_or(std::string());
}
