// veltra-update-cli: the terminal front end on the machine's HID devices.
#include <unistd.h>

#include <iostream>

#include "cli/cli_app.h"
#include "device/hidapi_backend.h"

int main(int argc, char** argv)
{
    Console console(std::cout, std::cerr, std::cin, ::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1,
                    ::isatty(STDERR_FILENO) == 1);
    CliEnvironment env(console, DefaultClock());
    env.openHardware = [] { return std::make_unique<HidapiBackend>(); };
    return RunCli(argc, argv, env);
}
