// The terminal the front end talks to: its streams, whether they are
// terminals, and one lock so that lines from the workers, the trace and the
// main thread never interleave.
#pragma once

#include <istream>
#include <mutex>
#include <ostream>
#include <string_view>

struct Console {
    Console(std::ostream& out, std::ostream& err, std::istream& in, bool inputIsTerminal, bool outputIsTerminal,
            bool errorIsTerminal = false)
        : out(out), err(err), in(in), inputIsTerminal(inputIsTerminal), outputIsTerminal(outputIsTerminal),
          errorIsTerminal(errorIsTerminal)
    {
    }

    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    const bool inputIsTerminal;
    const bool outputIsTerminal;
    const bool errorIsTerminal;
    // Set before any output when standard output carries one machine-readable
    // document (--json): what is written for a person then goes to err.
    bool textToErr = false;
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
    // Text for a person: titles, messages, progress, questions.
    void Text(std::string_view text)
    {
        std::lock_guard lock(mutex);
        std::ostream& stream = textToErr ? err : out;
        stream << text;
        stream.flush();
    }
    bool TextIsTerminal() const { return textToErr ? errorIsTerminal : outputIsTerminal; }
    // Progress shows as a bar on a terminal and as plain lines on standard
    // output; among the messages of a --json run only on a terminal, where it
    // is redrawn rather than piled up in a log.
    bool ShowsProgress() const { return !textToErr || errorIsTerminal; }
};
