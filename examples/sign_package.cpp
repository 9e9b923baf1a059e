// sign_package INPUT KEY.pem OUTPUT: writes INPUT with a signature by the
// private key in KEY.pem appended to OUTPUT (the signed demo package,
// examples/demo-signed.dat, is made with it and the demo's test key).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "package/signature.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT KEY.pem OUTPUT\n", argv[0]);
        return 2;
    }
    std::ifstream keyFile(argv[2]);
    std::stringstream pem;
    pem << keyFile.rdbuf();
    const std::unique_ptr<crypto::P256PrivateKey> key = crypto::P256PrivateKey::FromPem(pem.str());
    if (!key) {
        std::fprintf(stderr, "%s: no P-256 private key\n", argv[2]);
        return 1;
    }
    const std::string failure = SignPackage(argv[1], argv[3], *key);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s: %s\n", argv[1], failure.c_str());
        return 1;
    }
    return 0;
}
