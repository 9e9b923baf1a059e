// veltra-update-cli: the terminal front end on the machine's HID devices.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_app.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "core/wide_text.h"
#include "device/win32_hid_backend.h"
#else
#include <unistd.h>

#include "device/hidapi_backend.h"
#endif

namespace {

#ifdef _WIN32
using MachineBackend = Win32HidBackend;

bool IsTerminal(FILE* stream)
{
    return _isatty(_fileno(stream)) != 0;
}

// The arguments as UTF-8: argv holds them in the ANSI code page, which loses a
// package path named in Chinese on most machines. An argument with no exact
// UTF-8 form (an unpaired surrogate in a file name) is refused: nothing.
std::optional<std::vector<std::string>> Arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        bool exact = true;
        for (int i = 0; i < count && exact; ++i) {
            std::optional<std::string> arg = ExactUtf8FromWide(wide[i]);
            exact = arg.has_value();
            if (exact)
                args.push_back(std::move(*arg));
        }
        LocalFree(wide);
        if (!exact)
            return std::nullopt;
        return args;
    }
    return std::vector<std::string>(argv, argv + argc);
}
#else
using MachineBackend = HidapiBackend;

bool IsTerminal(FILE* stream)
{
    return ::isatty(fileno(stream)) == 1;
}

std::optional<std::vector<std::string>> Arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}
#endif

} // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    // The texts are UTF-8 (the Chinese ones too).
    SetConsoleOutputCP(CP_UTF8);
#endif
    std::optional<std::vector<std::string>> arguments = Arguments(argc, argv);
    if (!arguments) {
        std::cerr << "error: an argument is not valid Unicode (a file name with a damaged character?); "
                     "rename the file\n";
        return CLI_EXIT_USAGE;
    }
    std::vector<std::string>& args = *arguments;
    std::vector<char*> pointers;
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    Console console(std::cout, std::cerr, std::cin, IsTerminal(stdin), IsTerminal(stdout), IsTerminal(stderr));
    CliEnvironment env(console, DefaultClock());
    env.openHardware = [] { return std::make_unique<MachineBackend>(); };
    return RunCli(static_cast<int>(args.size()), pointers.data(), env);
}
