// LIBS: qsxp
// One event-loop pass over many registered descriptors, and the cost of a log
// line at an enabled and at a disabled level.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "xplatform/qsxp/QSLog.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

namespace {

class Reader : public QsIoHandler {
public:
    // The handle is built with this reader as its handler, so readiness on its descriptor reaches
    // handleIo, which counts each call.
    Reader() : io(this) {}
    bool handleIo(QsIoHandle*) override {
        ++calls;
        return true;
    }
    QsIoHandle io;
    long calls = 0;
};

struct PipePair {
    int fds[2] = {-1, -1};
    // Both ends are non-blocking and close-on-exec; if pipe2 fails, both descriptors are set to
    // -1.
    PipePair() {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            fds[0] = fds[1] = -1;
    }
    ~PipePair() {
        close(fds[0]);
        close(fds[1]);
    }
};

// range(0) handles; every tenth one has data waiting (never drained, so it
// stays ready and the pass never blocks).
void BM_LoopPass(benchmark::State& state) {
    const int n = (int)state.range(0);
    QsIoDispatcher disp;
    std::vector<std::unique_ptr<PipePair>> pipes;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < n; ++i) {
        pipes.emplace_back(new PipePair());
        readers.emplace_back(new Reader());
        // Only the read end is registered; its write end just holds the one byte that keeps some
        // handles ready.
        if (!readers.back()->io.registerFd(pipes.back()->fds[0])) {
            state.SkipWithError("register failed");
            return;
        }
        // With i % 10 == 0 the ready handles are 0, 10, 20 and so on: 1 of 10, 5 of 50, 20 of 200.
        if (i % 10 == 0 && write(pipes.back()->fds[1], "x", 1) != 1) {
            state.SkipWithError("write failed");
            return;
        }
    }
    // Each iteration times one dispatchEvent pass over the n registered handles.
    for (auto _ : state)
        benchmark::DoNotOptimize(disp.dispatchEvent());
    state.SetItemsProcessed(state.iterations());
    // Handles are unregistered while their pipes are still open; the locals are then destroyed in
    // reverse order: readers, pipes, and the dispatcher last.
    for (auto& r : readers)
        r->io.unregister();
}
BENCHMARK(BM_LoopPass)->Arg(10)->Arg(50)->Arg(100)->Arg(200);

// Creates a log at level 30 that writes to fd and makes it the default; callers drop the returned
// reference.
QSLogRef makeLog(int fd) {
    QSLogRef log = QSLogCreate("v", "p", "bench");
    QSLogSetLevel(log, 30);
    QSLogSetFileDescriptor(log, fd);
    QSLogSetDefault(log);
    return log;
}

// Logs at level 30, the level set in makeLog: the enabled case.
void BM_LogLineEnabled(benchmark::State& state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    makeLog(fd);
    for (auto _ : state)
        benchmark::DoNotOptimize(QSLOG("bench", 30, "session %d sent %zu bytes to %s", 7, (size_t)1400, "gateway"));
    QSLogSetDefault(nullptr);
    close(fd);
}
BENCHMARK(BM_LogLineEnabled);

// The same line at level 50: the disabled case.
void BM_LogLineDisabledLevel(benchmark::State& state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    makeLog(fd);
    for (auto _ : state)
        benchmark::DoNotOptimize(QSLOG("bench", 50, "session %d sent %zu bytes to %s", 7, (size_t)1400, "gateway"));
    QSLogSetDefault(nullptr);
    close(fd);
}
BENCHMARK(BM_LogLineDisabledLevel);

// QSLogWouldWrite is asked first, so the macro runs only when it says yes; ClobberMemory keeps the
// loop body from being dropped.
void BM_LogWouldWriteGuard(benchmark::State& state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    makeLog(fd);
    for (auto _ : state) {
        if (QSLogWouldWrite(50))
            QSLOG("bench", 50, "session %d", 7);
        benchmark::ClobberMemory();
    }
    QSLogSetDefault(nullptr);
    close(fd);
}
BENCHMARK(BM_LogWouldWriteGuard);

}  // namespace

BENCHMARK_MAIN();
