#include "package/package.h"

FirmwareEntryHeader FirmwareEntryHeader::Parse(const uint8_t*)
{
    return {};
}
void FirmwareEntryHeader::Serialize(uint8_t*) const {}
bool CPackageFile::Open(const std::string&)
{
    return false;
}
void CPackageFile::Close() {}
int64_t CPackageFile::Length()
{
    return -1;
}
bool CPackageFile::Seek(uint64_t)
{
    return false;
}
int64_t CPackageFile::Read(uint8_t*, size_t)
{
    return -1;
}
int64_t FindPackageEntry(const std::string&, uint32_t)
{
    return -1;
}
bool ReadEntryHeader(const std::string&, int64_t, FirmwareEntryHeader*)
{
    return false;
}
