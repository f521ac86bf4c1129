// Runs a piece of work in a child that this process traces and kills it at
// a chosen system-call stop. Only system calls change what is on disk, so a
// sweep over every stop (0, 1, 2, ... until a run ends on its own) kills the
// work at each moment that matters, placed by the child's own stops rather
// than by a sleep, however busy the machine is.
#pragma once

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace lab {

// Calls that only map memory or wait on it change no file, and how many of
// them a run makes varies (a sanitizer's allocator maps as it sees fit).
inline bool MemoryOnly(uint64_t nr) {
    return nr == SYS_mmap || nr == SYS_munmap || nr == SYS_mprotect || nr == SYS_brk || nr == SYS_madvise ||
           nr == SYS_mremap || nr == SYS_futex;
}

// Runs work in a traced child and kills it at its stop-th system-call stop
// (a call's entry and its return are a stop each, memory-only calls left out;
// 0 kills it before the work begins). The child exits with work's answer.
// Answers true when it was killed, false when the work ended first (a
// failure is added unless it exited with 0).
inline bool KillAtCall(const std::function<int()>& work, int stop) {
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return false;
    }
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(5);
        raise(SIGSTOP);
        _exit(work());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        ADD_FAILURE() << "the working child did not stop for tracing: " << status;
        return false;
    }
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(long(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL))) != 0) {
        ADD_FAILURE() << "cannot trace the working child: " << strerror(errno);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    int stops = 0, pass = 0;
    bool memoryCall = false;
    for (;;) {
        if (stops == stop) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            return true;
        }
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(pass))) != 0 ||
            waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "lost the working child: " << strerror(errno);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the work failed: " << status;
            return false;
        }
        // A signal of its own is passed on; a system-call stop is counted.
        pass = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
        if (pass != 0) continue;
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
            ADD_FAILURE() << "cannot read the working child's call: " << strerror(errno);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) memoryCall = MemoryOnly(info.entry.nr);
        if (!memoryCall) stops++;
    }
}

}  // namespace lab
