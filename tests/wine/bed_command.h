// The Windows HID test programs run under wine_hid_bed, which serves the
// emulated controllers: a program asks it for a step on its standard output
// ("@bed COMMAND") and reads the answer from its standard input.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

// Carries out one command in the bed; its answer ("ok ..." or "fail ...").
inline std::string Bed(const std::string& command)
{
    static std::mutex channel;
    std::lock_guard<std::mutex> lock(channel);
    std::printf("@bed %s\n", command.c_str());
    std::fflush(stdout);
    char answer[4096];
    if (!std::fgets(answer, sizeof answer, stdin))
        return "fail no answer from the test bed (run this program under wine_hid_bed)";
    std::string line = answer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}
