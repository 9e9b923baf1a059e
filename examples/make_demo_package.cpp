// make_demo_package OUTPUT KEY.pem: writes the demo firmware package to
// OUTPUT, signed by the demo's test key (KEY.pem, its private half), as a
// maker signs a package with veltra-update-cli package sign.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "examples/demo_package.h"
#include "package/package_signing.h"
#include "package/signature.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT KEY.pem\n", argv[0]);
        return 2;
    }
    std::ifstream keyFile(argv[2]);
    const std::string pem{std::istreambuf_iterator<char>(keyFile), std::istreambuf_iterator<char>()};
    const auto key = crypto::P256PrivateKey::FromPem(pem);
    if (!key) {
        std::fprintf(stderr, "%s: not a P-256 private key\n", argv[2]);
        return 1;
    }
    const auto package = BuildDemoPackage();
    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(package.data(), 1, package.size(), file) == package.size();
    if (std::fclose(file) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    // The same code as the terminal front end's package sign.
    if (const std::string error = SignPackage(argv[1], argv[1], *key); !error.empty()) {
        std::fprintf(stderr, "%s: cannot sign: %s\n", argv[1], error.c_str());
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
