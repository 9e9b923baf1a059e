/*
 * Turns a command line into one run of the tool and an exit code. RunCli declares the options with
 * CLI11, parses them into a CliOptions, builds the list of simulated controllers if any were asked
 * for, and hands over to the Run function of the chosen subcommand. The helpers before it word the
 * --version text, check and expand the --simulate options, and hold two scope objects that set
 * process-wide state (language, debug sink) and undo it on return. Everything outside comes
 * through CliEnvironment, so RunCli can be called repeatedly in one process.
 */
#include "cli/cli_app.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/local_text.h"
#include "cli/commands.h"
#include "cli/simulation.h"
#include "core/debug_log.h"

#ifndef VELTRA_VERSION
// A build that sets this must define it as a string literal, since it is joined to other strings
// in RunCli.
#define VELTRA_VERSION "unknown"
#endif

namespace {

// Shown below the options in --help. The numbers are written out by hand beside CliExitCode, and
// nothing at compile time ties the two together.
constexpr const char* kExitCodes = R"(Exit codes:
  0  updated (list, info: nothing wrong)
  1  update failed (transfer failed, controller reported a failure or went quiet)
  2  command-line error (also: update with several controllers present and
     neither --device nor --all)
  3  no controller (none found, or none that answers)
  4  bad package (cannot be read, damaged, or holds no image for the controller)
  5  offer refused (the controller does not take the package's firmware)
  6  offer cancelled (not confirmed; without a terminal, pass --yes)
  7  refused for its signature (unsigned or signed by a key this build does
     not trust, where it requires a signature; changed since it was signed;
     changed while it was being written)
  8  package verify: the package is not signed
  9  package verify: signed, but by no key this build (or --key) trusts
 10  package verify: changed or damaged since it was signed
 11  refused: the package is signed only by the published test key (the demo
     package), which is for simulated controllers only; nothing was sent
     (package verify: the same package)
 12  refused under --yes: the package's firmware is older than the controller's
     (--allow-older takes it); nothing was sent
 13  the controller is in use (another copy of this tool on this computer talks
     to it, or another program has it open); nothing was sent
 14  a controller is connected but this user may not open it (the fix is
     printed), and none that can be used is present
update --all ends with the most severe of the controllers' codes, in the order
1, 7, 11, 2, 13, 3, 4, 5, 12, 6: 0 only when every controller was updated.)";

// What --version says of the keys this build trusts: the maker keys by id;
// the test key, for simulated controllers only.
std::string TrustedKeysText(const CliEnvironment& env)
{
    // Asks for the trust that applies to a real controller. The list may still hold keys marked
    // simulatedOnly; they are sorted out below and get a sentence of their own.
    const TrustPolicy real = env.buildTrust(false);
    std::string makers;
    std::string test;
    for (const KnownKey& known : real.keys) {
        if (known.simulatedOnly)
            test += (test.empty() ? "" : ", ") + KeyIdText(crypto::KeyId(known.key));
        else
            makers += "\n  key ID " + KeyIdText(crypto::KeyId(known.key));
    }
    std::string text;
    // Three cases, in this order: maker keys to list; none, though a signature is required, so no
    // package can pass; none and no requirement. Swapping the last two tests would tell users of a
    // locked build that unsigned packages are taken.
    if (!makers.empty())
        text = "Maker keys this build trusts (only packages signed by one of them are taken):" + makers;
    else if (real.signatureRequired)
        text = "This build was made with maker keys it cannot read: it trusts no maker key and takes no package.";
    else
        text = "This build trusts no maker key: it takes unsigned packages, and signatures by keys it does not know "
               "are not verified.";
    if (!test.empty())
        text += "\nThe published test key (key ID " + test +
                ") is trusted for simulated controllers only: the demo package is never sent to a real controller.";
    return text;
}

// Overrides the language of the controller texts for as long as the object lives. An empty lang
// sets nothing, which leaves the choice to the locale. The destructor clears the override instead
// of restoring an earlier one, so these scopes must not be nested.
class LanguageScope {
public:
    explicit LanguageScope(const std::string& lang)
    {
        if (lang == "zh")
            SetUiLanguageOverride(LANG_ZH_CN);
        else if (lang == "en")
            SetUiLanguageOverride(LANG_EN_US);
    }
    ~LanguageScope() { SetUiLanguageOverride(std::nullopt); }
};

// Routes debug lines for one run and puts the earlier sink back at the end. The verbose sink holds
// a reference to the console, so it must not outlive it: without the restore, a later debug line
// could reach a console that is gone. Without --verbose an empty sink swallows the lines.
class DebugSinkScope {
public:
    DebugSinkScope(Console& console, bool verbose)
    {
        if (verbose)
            m_Previous = SetDebugSink([&console](std::string_view line) { console.Err(line); });
        else
            m_Previous = SetDebugSink([](std::string_view) {});
    }
    ~DebugSinkScope() { SetDebugSink(m_Previous); }

private:
    DebugSink m_Previous;
};

// Splits at commas and keeps empty items: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty item. The result therefore holds at least one item, which BuildSimulation relies on.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // After the last comma, comma is npos and the count becomes a huge number, which substr
        // cuts to the end of the text. For "a," the last start equals the length, which substr
        // allows, and the item is empty.
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// Has the form of a CLI11 check: an empty result accepts the value, other text is the error shown.
// A stray comma, as in "memory,", leaves an empty item and is refused here.
std::string CheckProtocolList(const std::string& text)
{
    for (const std::string& item : SplitList(text)) {
        if (item != "memory" && item != "packet")
            return "--simulate takes memory or packet, or a comma-separated list of them (not \"" + item + "\")";
    }
    return {};
}

// The simulated controllers of the command line: one per protocol named, the
// knobs on every one, each fault on the controller it names (the last one
// when it names none). "" or why the command line does not describe them.
std::string BuildSimulation(const std::string& protocols, const SimulationOptions& knobs,
                            const std::string& productIdText, const std::vector<std::string>& faults,
                            std::vector<SimulationOptions>& controllers)
{
    SimulationOptions base = knobs;
    if (!productIdText.empty()) {
        try {
            size_t used = 0;
            const unsigned long value = std::stoul(productIdText, &used, 0);
            // Base 0 takes 0x3009, decimal, and octal after a leading 0. Comparing used with the
            // length catches trailing text: "12ab" stops after 2 of 4 characters. The range test
            // matters where unsigned long has 64 bits, because the value is narrowed to 32 below;
            // the throw joins stoul's own errors in the one handler.
            if (used != productIdText.size() || value > 0xFFFFFFFFul)
                throw std::out_of_range("product id");
            base.productId = static_cast<uint32_t>(value);
        } catch (const std::exception&) {
            return "--sim-product-id takes a number such as 0x3009";
        }
    }
    for (const std::string& protocol : SplitList(protocols)) {
        // Each protocol gets its own copy of the knobs, so a fault set on one controller leaves
        // the others alone. For "memory,packet" index 0 is the memory controller and index 1 the
        // packet one.
        controllers.push_back(base);
        controllers.back().protocol = protocol;
    }
    for (const std::string& fault : faults) {
        // A fault without a number goes to the last controller. The subtraction cannot wrap, since
        // the loop above added at least one.
        size_t index = controllers.size() - 1;
        std::string kind = fault;
        // "0:unplug" splits into the number "0" and the kind "unplug"; text without a colon is the
        // kind as a whole.
        if (const size_t colon = fault.find(':'); colon != std::string::npos) {
            const std::string number = fault.substr(0, colon);
            kind = fault.substr(colon + 1);
            // Digits only, and at most four of them, so stoul below cannot throw: the largest
            // value it sees is 9999.
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 4)
                return "--sim-fault takes FAULT or N:FAULT (N: which simulated controller, from 0), not " + fault;
            index = std::stoul(number);
            if (index >= controllers.size())
                return StringPrintf("--sim-fault %s: there %s only %zu simulated controller%s (0..%zu)", fault.c_str(),
                                    controllers.size() == 1 ? "is" : "are", controllers.size(),
                                    controllers.size() == 1 ? "" : "s", controllers.size() - 1);
        }
        // A second fault for the same controller replaces the first. The word itself is not judged
        // here but in the check below.
        controllers[index].fault = kind;
    }
    // Runs after all faults are in place, so each controller is checked with its final options.
    // The first complaint is returned, and the caller must then drop the list, which is already
    // filled.
    for (const SimulationOptions& controller : controllers) {
        if (std::string why = CheckSimulationOptions(controller); !why.empty())
            return why;
    }
    return {};
}

} // namespace

// Fills in the machine's usual udev places but leaves openHardware empty. A caller that wants real
// devices has to set it; OpenDevices reports an empty one as devices that cannot be reached.
CliEnvironment::CliEnvironment(Console& console, Clock& clock)
    : console(console), clock(clock), udevRuleDirs(DefaultUdevRulePlaces().ruleDirs),
      builtUdevRule(DefaultUdevRulePlaces().builtRule)
{
}

// Parses, prepares the simulation, then runs one subcommand, whose exit code it returns. Declaring
// the options only binds them to the locals here, so these must stay alive until app.parse has
// filled them.
int RunCli(int argc, const char* const* argv, CliEnvironment& env)
{
    Console& console = env.console;
    CliOptions options;
    std::string simulate;
    SimulationOptions knobs;
    std::string simProductId;
    std::vector<std::string> simFaults;

    CLI::App app{"Updates the firmware of USB game controllers over HID, from a terminal.", "veltra-update-cli"};
    // The same options on every platform: on Windows CLI11 would otherwise
    // take "/name" for an option, and so a path given with forward slashes.
    app.allow_windows_style_options(false);
    // The text is built on each run, not just for --version, so env.buildTrust must be callable
    // even for a plain list.
    app.set_version_flag("--version", std::string("veltra-update-cli ") + VELTRA_VERSION + "\n" + TrustedKeysText(env));
    app.footer(kExitCodes);
    app.require_subcommand(1);
    // Lets the general options stand after the subcommand too, as in "list --json". Subcommands
    // copy this setting when they are created, so it has to come before the first add_subcommand;
    // the same goes for the Windows option style above.
    app.fallthrough();

    // Kept in a variable because the --sim options below name it in needs(): giving one of them
    // without --simulate is a command-line error.
    auto* simulateOption =
        app.add_option("--simulate", simulate,
                       "Use built-in simulated controllers instead of the machine's devices: one per protocol named, "
                       "plugged in in that order (/dev/sim/hidraw0, /dev/sim/hidraw1, ...)")
            ->check(CheckProtocolList, "memory|packet[,...]")
            ->option_text("memory|packet[,...]");
    app.add_option("--sim-product-id", simProductId,
                   "Simulated controllers: memory protocol: the product id they report (default 0x3009); packet "
                   "protocol: their product code (default 0x0105)")
        ->option_text("ID")
        ->needs(simulateOption);
    app.add_option("--sim-version", knobs.version,
                   "Simulated controllers: the firmware version they hold: 1.30 (default), 1.30beta2, or blank")
        ->option_text("VERSION")
        ->needs(simulateOption);
    app.add_option("--sim-hw-revision", knobs.hardwareRevision,
                   "Simulated packet controllers: their hardware revision (default 0)")
        ->option_text("N")
        ->needs(simulateOption);
    // The target is a list, so CLI11 would go on taking words after the first. With
    // allow_extra_args(false) each use takes one value, and in "update --sim-fault unplug fw.dat"
    // the file name is left for PACKAGE.
    app.add_option(
           "--sim-fault", simFaults,
           "A fault of the last simulated controller, or with N: of the Nth (0 = /dev/sim/hidraw0); may be "
           "repeated. none (default); unplug: the cable is pulled during the transfer; reject: it refuses an "
           "image piece; silent: it answers nothing; no-access: its node cannot be opened; in-use: another copy of the "
           "tool talks to it")
        ->option_text("[N:]FAULT")
        ->allow_extra_args(false)
        ->needs(simulateOption);
    app.add_flag("--trace", options.trace, "Write every report written and read, in hex with a timestamp, to stderr");
    app.add_flag("--verbose", options.verbose, "Write the update logic's debug lines to stderr");
    app.add_option("--lang", options.lang, "Language of the controller texts (default: from the locale)")
        ->check(CLI::IsMember({"zh", "en"}))
        ->option_text("zh|en");
    app.add_flag(
        "--json", options.json,
        "list, info, update, package: print one JSON document on stdout and nothing else there (update's messages "
        "go to stderr)");

    auto* list = app.add_subcommand("list", "List the controllers present, with their firmware version");
    auto* info = app.add_subcommand("info", "Show the entries of a firmware package and any structural fault");
    // info, update, sign and verify all store into options.package. They can share it because one
    // command line runs just one of them; options.key is shared in the same way by sign (a private
    // key) and verify (public keys).
    info->add_option("PACKAGE", options.package, "Firmware package (*.dat)")->required();
    auto* update = app.add_subcommand(
        "update", "Update a controller's firmware from a package (with several present: --device or --all)");
    update->add_option("PACKAGE", options.package, "Firmware package (*.dat)")->required();
    update->add_flag("-y,--yes", options.yes,
                     "Confirm the update without asking (needed for --all without a terminal); a firmware older "
                     "than the controller's is then refused (exit 12) unless --allow-older is given");
    update->add_flag("--allow-older", options.allowOlder,
                     "With --yes: write the package's firmware also where it is older than the controller's");
    auto* device = update->add_option("--device", options.device, "Update the controller at this path (see list)")
                       ->option_text("PATH");
    // excludes() makes --all together with --device a command-line error, so RunUpdate is not
    // called with both.
    update
        ->add_flag("--all", options.all,
                   "Update every controller present at once, one progress line each; one question confirms them "
                   "all")
        ->excludes(device);

    auto* package = app.add_subcommand("package", "Sign a firmware package with a maker's key, or check its signature");
    package->require_subcommand(1);
    auto* sign = package->add_subcommand(
        "sign", "Append a signature by a maker's private key to a package (in place unless -o is given)");
    sign->add_option("--key", options.key,
                     "The maker's P-256 private key, PEM (openssl ecparam -name prime256v1 -genkey -noout, or "
                     "PKCS#8)")
        ->option_text("KEY.pem")
        ->required();
    sign->add_option("PACKAGE", options.package, "Firmware package (*.dat)")->required();
    sign->add_option("-o,--output", options.output, "Write the signed package here instead of over PACKAGE")
        ->option_text("OUT.dat");
    auto* verify = package->add_subcommand(
        "verify", "Check that a package is whole and signed by a key this build trusts (or by --key's)");
    verify->add_option("PACKAGE", options.package, "Firmware package (*.dat)")->required();
    verify->add_option("--key", options.key, "Trust only the public key(s) in this PEM file, not this build's")
        ->option_text("PUB.pem");

    // CLI11 reports --help and --version as exceptions as well, with code 0. app.exit prints the
    // matching text to the console's streams; its various error codes are then folded into the
    // single usage code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error, console.out, console.err);
        return code == 0 ? CLI_EXIT_OK : CLI_EXIT_USAGE;
    }

    // Without --simulate the list stays empty, and that is what makes OpenDevices turn to the
    // machine's own devices. A bad description ends the run before any device is opened.
    if (!simulate.empty()) {
        if (const std::string why = BuildSimulation(simulate, knobs, simProductId, simFaults, options.simulated);
            !why.empty()) {
            console.Err("error: " + why + "\n");
            return CLI_EXIT_USAGE;
        }
    }
    // From here on standard output holds the document alone.
    console.textToErr = options.json;

    // Both scopes are named locals so that they last until the subcommand has returned; an unnamed
    // temporary would undo its setting at the end of its own statement.
    LanguageScope language(options.lang);
    DebugSinkScope debug(console, options.verbose);
    if (*list)
        return RunList(options, env);
    if (*info)
        return RunInfo(options, env);
    if (*sign)
        return RunPackageSign(options, env);
    if (*verify)
        return RunPackageVerify(options, env);
    // Update is what remains: the parser insists on one subcommand, and on sign or verify under
    // package, so a new subcommand needs its own test above this line or it would run an update.
    return RunUpdate(options, env);
}
