// Signing a package, for makers (package sign): the signature entry appended
// by a private key of the makers' seam (core/signing.h). Not in the page,
// which signs nothing.
#pragma once

#include <string>

#include "core/signing.h"
#include "package/signature.h"

// Appends a signature by key to the package at inPath, written to outPath
// (which may be inPath). A package that is already signed gets one more
// signature over the same bytes. Returns "" or why not.
std::string SignPackage(const std::string& inPath, const std::string& outPath, const crypto::P256PrivateKey& key);
