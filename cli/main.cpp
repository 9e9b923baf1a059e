// veltra-update-cli: the terminal front end on the machine's HID devices.
#include <iostream>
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
// package path named in Chinese on most machines.
std::vector<std::string> Arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            args.push_back(Utf8FromWide(wide[i]));
        LocalFree(wide);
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

std::vector<std::string> Arguments(int argc, char** argv)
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
    std::vector<std::string> args = Arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    Console console(std::cout, std::cerr, std::cin, IsTerminal(stdin), IsTerminal(stdout), IsTerminal(stderr));
    CliEnvironment env(console, DefaultClock());
    env.openHardware = [] { return std::make_unique<MachineBackend>(); };
    return RunCli(static_cast<int>(args.size()), pointers.data(), env);
}
