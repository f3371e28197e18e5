// Benchmark probe, loaded into the program with LD_PRELOAD and never part of it. Without
// KELVANE_GUI_PROBE_OUT it does nothing. With it, it writes to that file, in microseconds
// of the real-time clock:
//   exposed T   the main window is first on screen
//   press T     the first mouse press in the program; a 10-ms timer on the GUI thread
//               starts ticking then
//   tick T R W  every tick of that timer, with the GUI thread's time on a CPU (R) and
//               waiting for one (W) so far, in microseconds. A long gap between two ticks
//               is a time in which the GUI thread did not get round to its timers; R and W
//               tell whether it was busy, kept from a CPU by other work, or blocked.
//   bar T V S   at a tick after the progress bar's value or visibility changed: its value V
//               and whether it is shown (S 1) or hidden (0)
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

long long nowUs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

const char *outPath = nullptr;

class Probe : public QObject {
public:
    explicit Probe(std::FILE *file)
        : QObject(qApp)
        , out(file)
        , schedstat(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, this, [this] { tick(); });
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { std::fflush(out); });
    }
    ~Probe() override {
        std::fclose(out);
        if (schedstat >= 0)
            close(schedstat);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!exposed && event->type() == QEvent::Expose) {
            auto *window = qobject_cast<QWindow *>(watched);
            if (window && window->isExposed() &&
                window->title() == QLatin1String("Kelvane Firmware Upgrade Tool")) {
                exposed = true;
                std::fprintf(out, "exposed %lld\n", nowUs());
                std::fflush(out);
            }
        } else if (!pressed && event->type() == QEvent::MouseButtonPress) {
            pressed = true;
            std::fprintf(out, "press %lld\n", nowUs());
            ticker.start();
        }
        return false;
    }

private:
    // The scheduler's account of this thread: time on a CPU, time runnable but waiting.
    void tick() {
        const long long now = nowUs();
        char text[96] = {};
        long long run = -1;
        long long wait = -1;
        if (schedstat >= 0 && pread(schedstat, text, sizeof text - 1, 0) > 0 &&
            std::sscanf(text, "%lld %lld", &run, &wait) == 2) {
            run /= 1000;
            wait /= 1000;
        }
        std::fprintf(out, "tick %lld %lld %lld\n", now, run, wait);
        recordBar(now);
        // Written out about once a second, so the file is current while the program runs.
        if (++unflushed >= 100) {
            std::fflush(out);
            unflushed = 0;
        }
    }

    // The window's progress bar, looked up once; a line whenever what it shows changes.
    void recordBar(long long now) {
        if (!bar) {
            for (QWidget *w : QApplication::allWidgets()) {
                if ((bar = qobject_cast<QProgressBar *>(w)))
                    break;
            }
            if (!bar)
                return;
        }
        const int value = bar->value();
        const bool shown = bar->isVisible();
        if (value != barValue || shown != barShown) {
            barValue = value;
            barShown = shown;
            std::fprintf(out, "bar %lld %d %d\n", now, value, shown ? 1 : 0);
        }
    }

    std::FILE *out;
    int schedstat;
    QPointer<QProgressBar> bar;
    int barValue = -2;
    bool barShown = false;
    QTimer ticker;
    bool exposed = false;
    bool pressed = false;
    int unflushed = 0;
};

// Called by QCoreApplication's constructor, on the GUI thread.
void install() {
    std::FILE *file = std::fopen(outPath, "w");
    if (!file) {
        std::perror(outPath);
        return;
    }
    qApp->installEventFilter(new Probe(file));
}

// Runs before main. dfu-util, started by the program, must not load the probe (and Qt).
__attribute__((constructor)) void load() {
    outPath = std::getenv("KELVANE_GUI_PROBE_OUT");
    unsetenv("LD_PRELOAD");
    if (outPath && *outPath)
        qAddPreRoutine(install);
}

} // namespace
