// Files by UTF-8 path, the same on every platform. Windows opens paths through
// its wide-character calls, so that a package in a folder named in Chinese
// opens as it does on Linux; offsets are 64-bit everywhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A path with a NUL inside names, for the system, only what comes before it:
// such a path is refused rather than opened under the name left of it.
inline bool PathHasInnerNul(const std::string& path)
{
    return path.find('\0') != std::string::npos;
}

// Opens an existing file for reading; nullptr with errno set when it fails.
// A path that does not name one file exactly is refused with EILSEQ (on
// Windows: not valid UTF-8) or EINVAL (a NUL inside it), rather than opened
// under the name that is left of it. On Windows, while the file is open
// others may read it but not write, rename or delete it (a sharing violation
// for them, EACCES for this open while another program writes it); paths
// past MAX_PATH open too.
std::FILE* OpenFileForReading(const std::string& utf8Path);

// Creates or empties a file for writing; nullptr with errno set when it fails
// (paths refused as above).
std::FILE* OpenFileForWriting(const std::string& utf8Path);
// Puts the file at fromPath in the place of toPath (replacing it); false with
// errno set when it fails. (Not "ReplaceFile": windows.h makes that name a
// macro of its own, and callers that do not include it would miss this one.)
bool MoveFileOver(const std::string& fromPath, const std::string& toPath);
// Removes a file; false when it cannot.
bool RemoveFile(const std::string& utf8Path);

enum class FileKind { Missing, Regular, Other };
// What the path names; Missing with errno set when it cannot be looked at
// (EILSEQ / EINVAL for a path refused as above).
FileKind KindOfFile(const std::string& utf8Path);
// What an open file is.
FileKind KindOfOpenFile(std::FILE* file);

// 64-bit ftell / fseek(SEEK_SET) / the length (the position is kept); -1 or false on failure.
int64_t FileTell(std::FILE* file);
bool FileSeek(std::FILE* file, int64_t offset, int whence = SEEK_SET);

// The process's current directory as UTF-8; "" when it cannot be read, does
// not fit maxChars characters of the platform's own encoding (terminator
// included) or has no exact UTF-8 form.
std::string CurrentDirectory(size_t maxChars);
