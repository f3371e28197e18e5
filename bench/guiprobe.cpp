// Benchmark probe, loaded into a program with LD_PRELOAD and never part of it. Without
// KELVANE_GUI_PROBE_OUT it does nothing. With it, it writes to that file, in microseconds
// of the real-time clock:
//   exposed T   the window titled KELVANE_GUI_PROBE_TITLE (default: the tool's title) is
//               first on screen
//   painted T C the event loop is back after that expose: the first paint is done; C is the
//               GUI thread's CPU time so far
//   press T     the first mouse press in the program
//   wait P H R W  from the press on (or from the first paint when KELVANE_GUI_PROBE_FROM is
//               "paint"), a thread of the probe posts an event to the GUI thread every 5 ms:
//               posted at P, handled at H. H - P is how long the GUI thread kept it waiting.
//               R and W are the GUI thread's time on a CPU and waiting for one so far, so a
//               long wait tells whether the thread was busy, kept from a CPU, or blocked.
//   bar T V S   at a handled event after the progress bar's value or visibility changed: its
//               value V and whether it is shown (S 1) or hidden (0)
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QProgressBar>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

long long nowUs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

const char *outPath = nullptr;
const QEvent::Type postedType = static_cast<QEvent::Type>(QEvent::User + 725);

class Posted : public QEvent {
public:
    explicit Posted(long long at)
        : QEvent(postedType)
        , at(at) {}
    const long long at;
};

class Probe : public QObject {
public:
    explicit Probe(std::FILE *file)
        : QObject(qApp)
        , out(file)
        , schedstat(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
        const char *title = std::getenv("KELVANE_GUI_PROBE_TITLE");
        windowTitle =
            QString::fromLocal8Bit(title && *title ? title : "Kelvane Firmware Upgrade Tool");
        const char *from = std::getenv("KELVANE_GUI_PROBE_FROM");
        fromPaint = from && std::strcmp(from, "paint") == 0;
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            stopPosting();
            std::fflush(out);
        });
    }
    ~Probe() override {
        stopPosting();
        std::fclose(out);
        if (schedstat >= 0)
            close(schedstat);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!exposed && event->type() == QEvent::Expose) {
            auto *window = qobject_cast<QWindow *>(watched);
            if (window && window->isExposed() && window->title() == windowTitle) {
                exposed = true;
                std::fprintf(out, "exposed %lld\n", nowUs());
                // Handling the expose paints; the next turn of the loop comes after it.
                QCoreApplication::postEvent(this, new Posted(0));
            }
        } else if (!pressed && event->type() == QEvent::MouseButtonPress) {
            pressed = true;
            std::fprintf(out, "press %lld\n", nowUs());
            if (!fromPaint)
                startPosting();
        }
        return false;
    }

    void customEvent(QEvent *event) override {
        if (event->type() != postedType)
            return;
        const long long handled = nowUs();
        const long long posted = static_cast<Posted *>(event)->at;
        if (posted == 0) {
            std::fprintf(out, "painted %lld %lld\n", handled, threadCpuUs());
            std::fflush(out);
            if (fromPaint)
                startPosting();
            return;
        }
        char text[96] = {};
        long long run = -1;
        long long wait = -1;
        if (schedstat >= 0 && pread(schedstat, text, sizeof text - 1, 0) > 0 &&
            std::sscanf(text, "%lld %lld", &run, &wait) == 2) {
            run /= 1000;
            wait /= 1000;
        }
        std::fprintf(out, "wait %lld %lld %lld %lld\n", posted, handled, run, wait);
        recordBar(handled);
        // Written out about once a second, so the file is current while the program runs.
        if (++unflushed >= 200) {
            std::fflush(out);
            unflushed = 0;
        }
    }

private:
    static long long threadCpuUs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }

    void startPosting() {
        if (poster.joinable())
            return;
        poster = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (!quit.load()) {
                next += std::chrono::milliseconds(5);
                std::this_thread::sleep_until(next);
                QCoreApplication::postEvent(this, new Posted(nowUs()));
            }
        });
    }
    void stopPosting() {
        quit = true;
        if (poster.joinable())
            poster.join();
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
    QString windowTitle;
    bool fromPaint = false;
    QPointer<QProgressBar> bar;
    int barValue = -2;
    bool barShown = false;
    std::thread poster;
    std::atomic<bool> quit{false};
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
