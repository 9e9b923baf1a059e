#include "package/package_signing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/file_access.h"

std::string SignPackage(const std::string& inPath, const std::string& outPath, const crypto::P256PrivateKey& key)
{
    CPackageFile in;
    if (!in.Open(inPath))
        return "cannot be opened";
    // The signature covers what a check would cover: the bytes before the
    // first signature entry. A package with faults is not signed: a signature
    // would vouch for a file that no update can use as it stands.
    const PackageCheck check = CheckPackage(in, TrustPolicy{});
    if (!check.scan.readable)
        return "cannot be read";
    if (check.scan.fault)
        return "its entries are not whole";
    if (check.state == SignatureState::Damaged)
        return "it was changed since it was signed";
    const int64_t covered = check.signedLength >= 0 ? check.signedLength : check.scan.length;

    // Written beside the output and put in its place only when whole, so that
    // signing a package in place never leaves half a file behind.
    const std::string partPath = outPath + ".part";
    std::FILE* out = OpenFileForWriting(partPath);
    if (!out)
        return std::string("cannot be written: ") + std::strerror(errno);
    bool written = in.Seek(0);
    crypto::Sha256 hash;
    std::vector<uint8_t> block(CPackageFile::SEAL_BLOCK);
    for (int64_t at = 0; written && at < check.scan.length;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(block.size(), check.scan.length - at));
        written = in.Read(block.data(), want) == static_cast<int64_t>(want) &&
                  std::fwrite(block.data(), 1, want, out) == want;
        const size_t coveredHere =
            static_cast<size_t>(std::clamp<int64_t>(covered - at, 0, static_cast<int64_t>(want)));
        hash.Update(block.data(), coveredHere);
        at += static_cast<int64_t>(want);
    }
    in.Close();

    SignatureBody body;
    body.KeyId = crypto::KeyId(key.PublicKey());
    body.Digest = hash.Final();
    uint8_t bytes[SignatureBody::SIZE];
    body.Serialize(bytes);
    const std::optional<crypto::P256Signature> signature = key.Sign(bytes, SignatureBody::SIGNED_SIZE);
    if (signature) {
        body.Signature = *signature;
        body.Serialize(bytes);
        FirmwareEntryHeader header;
        header.Id = SIGNATURE_ENTRY_ID;
        header.Size = SignatureBody::SIZE;
        uint8_t headerBytes[FIRMWARE_ENTRY_HEADER_SIZE];
        header.Serialize(headerBytes);
        written = written && std::fwrite(headerBytes, 1, sizeof headerBytes, out) == sizeof headerBytes &&
                  std::fwrite(bytes, 1, sizeof bytes, out) == sizeof bytes;
    }
    const bool closed = std::fclose(out) == 0;
    if (!signature || !written || !closed || !MoveFileOver(partPath, outPath)) {
        RemoveFile(partPath);
        return !signature ? "the key could not sign" : "cannot be written";
    }
    return "";
}
