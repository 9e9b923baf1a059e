// package sign and package verify: the maker's side of signed packages. sign
// appends a signature by a private key; verify says whether a package is
// whole and signed by a key this build trusts (or by the keys given).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/package_report.h"
#include "core/file_access.h"
#include "package/package_signing.h"

namespace {

// The whole of a small text file (a PEM key); nothing when it cannot be read.
std::optional<std::string> ReadTextFile(const std::string& path, std::string* why)
{
    errno = 0;
    std::FILE* file = OpenFileForReading(path);
    if (!file) {
        *why = std::strerror(errno != 0 ? errno : ENOENT);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    // A key file is a few hundred bytes; a bound keeps a wrong path (a
    // package, a device) from being read whole.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < 1024 * 1024)
        text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *why = "read error";
        return std::nullopt;
    }
    return text;
}

// Ends a command: the document on stdout for --json, the code.
int Finish(const CliOptions& options, Console& console, Json& document, int code)
{
    if (options.json) {
        document["exit_code"] = code;
        PrintJson(console, document);
    }
    return code;
}

} // namespace

int RunPackageSign(const CliOptions& options, CliEnvironment& env)
{
    Console& console = env.console;
    const std::string output = options.output.empty() ? options.package : options.output;
    Json document;
    document["package"] = options.package;
    document["output"] = output;

    std::string why;
    const std::optional<std::string> pem = ReadTextFile(options.key, &why);
    crypto::KeyFileError keyError = crypto::KeyFileError::None;
    std::unique_ptr<crypto::P256PrivateKey> key = pem ? crypto::P256PrivateKey::FromPem(*pem, &keyError) : nullptr;
    if (!key) {
        if (pem && keyError == crypto::KeyFileError::SystemCannotRead)
            why = "this system has no decoder of EC private key files (Windows has one, Wine has none): "
                  "sign on Windows, on Linux, or with openssl";
        else if (pem)
            why = "not a P-256 private key in PEM (EC PRIVATE KEY or PRIVATE KEY)";
        console.Err("error: cannot use the key " + options.key + ": " + why + "\n");
        document["error"] = "cannot use the key: " + why;
        return Finish(options, console, document, CLI_EXIT_USAGE);
    }
    const std::string keyId = KeyIdText(crypto::KeyId(key->PublicKey()));
    document["key_id"] = keyId;

    if (const std::string error = SignPackage(options.package, output, *key); !error.empty()) {
        console.Err("error: cannot sign the package " + options.package + ": " + error + "\n");
        document["error"] = "cannot sign the package: " + error;
        return Finish(options, console, document, CLI_EXIT_BAD_PACKAGE);
    }
    console.Text("Signed " + options.package + " with key ID " + keyId +
                 (output == options.package ? std::string() : " -> " + output) + "\n");
    return Finish(options, console, document, CLI_EXIT_OK);
}

int RunPackageVerify(const CliOptions& options, CliEnvironment& env)
{
    Console& console = env.console;
    Json document;
    document["package"] = options.package;

    // The keys given, or this build's for a real controller (where a
    // package must prove itself: the test key is not among them).
    TrustPolicy policy;
    TrustWords words;
    if (!options.key.empty()) {
        std::string why;
        const std::optional<std::string> pem = ReadTextFile(options.key, &why);
        const std::optional<std::vector<crypto::P256PublicKey>> keys = pem ? PublicKeysFromPem(*pem) : std::nullopt;
        if (!keys || keys->empty()) {
            if (pem)
                why = "no P-256 public key in PEM (BEGIN PUBLIC KEY)";
            console.Err("error: cannot use the key " + options.key + ": " + why + "\n");
            document["error"] = "cannot use the key: " + why;
            return Finish(options, console, document, CLI_EXIT_USAGE);
        }
        for (const crypto::P256PublicKey& key : *keys)
            policy.keys.push_back({key, ""});
        policy.signatureRequired = true;
        words = {"the key given", "not the key given", "which is not the key given"};
    } else {
        policy = env.buildTrust(false);
    }

    const PackageCheck check = CheckPackage(options.package, policy);
    document["readable"] = check.scan.readable;
    if (!check.scan.readable) {
        console.Err("error: cannot read the package " + options.package + ": " + check.scan.openError + "\n");
        document["error"] = check.scan.openError;
        return Finish(options, console, document, CLI_EXIT_BAD_PACKAGE);
    }
    document["signature"] = SignatureJson(check, words);

    if (check.damage == DamageKind::Unreadable) {
        // A read error says nothing of a signature.
        console.Err("error: cannot read the package " + options.package + ": it cannot be read through\n");
        document["error"] = "it cannot be read through";
        return Finish(options, console, document, CLI_EXIT_BAD_PACKAGE);
    }
    int code = CLI_EXIT_OK;
    switch (check.state) {
    case SignatureState::Trusted:
        code = CLI_EXIT_OK;
        break;
    case SignatureState::Unsigned:
        code = CLI_EXIT_UNSIGNED;
        break;
    case SignatureState::UnknownSigner:
        code = CLI_EXIT_UNKNOWN_SIGNER;
        break;
    case SignatureState::SimulatedOnly:
        code = CLI_EXIT_DEMO_PACKAGE;
        break;
    case SignatureState::Damaged:
        code = CLI_EXIT_SIGNATURE_DAMAGED;
        break;
    }
    std::string text = options.package + ": " + SignatureText(check, words) + "\n";
    // An unsigned package with faults of its own is damaged as any package is.
    if (check.state == SignatureState::Unsigned && check.scan.fault) {
        const PackageReport report = ReportOfScan(check.scan);
        text += "fault: " + *report.fault + "\n";
        document["fault"] = *report.fault;
        code = CLI_EXIT_BAD_PACKAGE;
    }
    console.Text(text);
    return Finish(options, console, document, code);
}
