// The window: time from the start of the process to the update dialog shown
// (its first paint done), and the process's peak memory, with and without a
// controller. Each run is a fresh process (this program started again with
// --child), on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
//
//   bench_window_startup                         every setup, 10 runs each
//   bench_window_startup --runs 30 --setup none
//
// Setups: none     simulated devices, no controller
//         memory   a simulated memory-protocol controller on the timed wire
//         packet   a simulated packet-protocol controller on the timed wire
//         machine  the machine's own HID devices through hidapi and libudev
//                  (as veltra-update starts)
#include <CLI/CLI.hpp>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/update_window.h"
#include "app/update_dlg.h"
#include "bench/bench_support.h"
#include "device/hidapi_backend.h"

extern char** environ;

namespace {

const std::vector<std::string> kSetups{"none", "memory", "packet", "machine"};

// Calls done() once the first paint of the watched widget has been handled.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(std::function<void()> done) : m_Done(std::move(done)) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_Seen) {
            m_Seen = true;
            QTimer::singleShot(0, [this] { m_Done(); });
        }
        return false;
    }

private:
    std::function<void()> m_Done;
    bool m_Seen = false;
};

// The child: starts the window as the programs do and reports when it is shown.
int RunChild(int argc, char** argv, const std::string& setup)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("veltra-update"));

    std::unique_ptr<HidBackend> backend;
    if (setup == "machine") {
        backend = std::make_unique<HidapiBackend>();
    } else {
        auto simulated = std::make_unique<sim::SimBackend>(DefaultClock());
        if (setup == "memory") {
            auto controller = std::make_shared<sim::MemoryController>();
            controller->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, bench::kOldVersion);
            simulated->Plug(MAKER_VENDOR_ID, bench::kMemoryUsbProduct, controller);
        } else if (setup == "packet") {
            sim::PacketControllerConfig config;
            config.replyDelayMs = 0;
            simulated->Plug(MAKER_VENDOR_ID, bench::kPacketUsbProduct, std::make_shared<sim::PacketController>(config));
        }
        sim::WireModel wire;
        wire.processingUs = bench::WireSettings{}.processingUs;
        simulated->SetWireModel(wire);
        backend = std::move(simulated);
    }

    QtUpdateWindow window;
    QApplication::setWindowIcon(window.windowIcon());
    FirstPaint watcher([&] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("shown %llu maxrss_kib %ld\n", static_cast<unsigned long long>(bench::WallNs()), usage.ru_maxrss);
        std::fflush(stdout);
        window.done(0);
    });
    window.installEventFilter(&watcher);
    {
        CUpdateDlg dlg(window, *backend);
        window.Attach(&dlg);
        dlg.OnInitDialog();
        window.exec();
        window.Attach(nullptr);
    }
    return 0;
}

struct Sample {
    double startupMs = 0;
    double peakMiB = 0;
};

// Starts this program again as a child and reads when its window was shown.
bool RunOnce(const std::string& setup, Sample& sample)
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string self = "/proc/self/exe";
    std::vector<std::string> args{"bench_window_startup", "--child", setup};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const uint64_t start = bench::WallNs();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return false;
    }
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);

    unsigned long long shownNs = 0;
    long childMaxRss = 0;
    if (std::sscanf(text.c_str(), "shown %llu maxrss_kib %ld", &shownNs, &childMaxRss) != 2)
        return false;
    sample.startupMs = static_cast<double>(shownNs - start) / 1e6;
    // The peak of the whole run (it ends right after the first paint).
    sample.peakMiB = static_cast<double>(std::max(childMaxRss, usage.ru_maxrss)) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--child")
        return RunChild(argc, argv, argv[2]);

    const std::string command = bench::CommandLine(argc, argv);
    CLI::App app{"Start-up time and peak memory of the update window (offscreen)."};
    int runs = 10;
    std::vector<std::string> setups = kSetups;
    app.add_option("--runs", runs, "processes started per setup")->check(CLI::Range(1, 1000));
    app.add_option("--setup", setups, "none, memory, packet, machine")->delimiter(',')->check(CLI::IsMember(kSetups));
    CLI11_PARSE(app, argc, argv);

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::printf("platform: %s; %d runs per setup (a fresh process each)\n\n", getenv("QT_QPA_PLATFORM"), runs);
    std::printf("%-8s %10s %10s %10s %12s\n", "setup", "median_ms", "min_ms", "max_ms", "peak_MiB");
    bool ok = true;
    for (const std::string& setup : setups) {
        std::vector<double> times, peaks;
        for (int i = 0; i < runs; ++i) {
            Sample s;
            if (!RunOnce(setup, s)) {
                ok = false;
                std::printf("%-8s run %d failed\n", setup.c_str(), i + 1);
                continue;
            }
            times.push_back(s.startupMs);
            peaks.push_back(s.peakMiB);
        }
        if (times.empty())
            continue;
        std::printf("%-8s %10.1f %10.1f %10.1f %12.1f\n", setup.c_str(), Median(times),
                    *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                    Median(peaks));
        std::fflush(stdout);
    }
    std::printf("\nstartup: from the spawn of the process to its dialog's first paint; peak_MiB: its maximum\n"
                "resident set (median). Repeat with: %s\n",
                command.c_str());
    return ok ? 0 : 1;
}
