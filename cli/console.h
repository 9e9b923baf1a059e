// The terminal the front end talks to: its streams, whether they are
// terminals, and one lock so that lines from the worker, the trace and the
// main thread never interleave.
#pragma once

#include <istream>
#include <mutex>
#include <ostream>
#include <string_view>

struct Console {
    Console(std::ostream& out, std::ostream& err, std::istream& in, bool inputIsTerminal, bool outputIsTerminal)
        : out(out), err(err), in(in), inputIsTerminal(inputIsTerminal), outputIsTerminal(outputIsTerminal)
    {
    }

    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    const bool inputIsTerminal;
    const bool outputIsTerminal;
    std::mutex mutex;

    void Out(std::string_view text)
    {
        std::lock_guard lock(mutex);
        out << text;
        out.flush();
    }
    void Err(std::string_view text)
    {
        std::lock_guard lock(mutex);
        err << text;
        err.flush();
    }
};
