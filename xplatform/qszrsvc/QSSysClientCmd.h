// Runs one external program by absolute path with an argument vector (fork/execv),
// never through a shell. Used on the service's event-loop thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "xplatform/qsxp/QSStr.h"
#include "xplatform/qsxp/QsIoDispatcher.h"

// Program path and at most 32 arguments; the last slot always stays NULL.
#define SC_MAXARGS_INT 34

// Only ever passed as NULL: marks the end of the constructor's argument list.
struct ArgsListTerminator;

class QSSysClientCmd {
public:
    enum SignalDisposition { kEmulateSystemBehavior = 0, kLeaveSignalsAlone = 1 };
    enum WaitType { kWaitForCompletion = 1, kReturnAfterLaunching = 2 };
    enum WriteMode { SC_TRUNCATE = 1, SC_APPEND = 2 };
    enum OutputFlags { SC_STDOUT = 1, SC_STDERR = 2, SC_STDBOTH = 3 };

    // Arguments are taken in order up to the first NULL.
    explicit QSSysClientCmd(const char* cmds, const char* a1 = nullptr, const char* a2 = nullptr,
                            const char* a3 = nullptr, const char* a4 = nullptr, const char* a5 = nullptr,
                            const char* a6 = nullptr, const char* a7 = nullptr, const char* a8 = nullptr,
                            const char* a9 = nullptr, const char* a10 = nullptr, const char* a11 = nullptr,
                            const char* a12 = nullptr, const char* a13 = nullptr, const char* a14 = nullptr,
                            const char* a15 = nullptr, const char* a16 = nullptr,
                            ArgsListTerminator* argslt = nullptr);
    ~QSSysClientCmd();
    QSSysClientCmd(const QSSysClientCmd&) = delete;
    QSSysClientCmd& operator=(const QSSysClientCmd&) = delete;

    // Replaces the program path; only before any argument was added.
    void setCmd(const char* cmd);
    void appendArg(const char* arg);
    void appendArg(const QSStr& arg);
    void appendArg(const std::string& arg);
    // NULL-terminated list; nothing when the first is NULL.
    void appendArgs(const char* arg, ...) __attribute__((sentinel));

    void setNice(int nice);
    void setInput(const char* file);
    // Sets (NULL: removes) the file of each stream named in flags. Output
    // files are created with mode 0600; a symbolic link, FIFO or device other
    // than the null device fails the run.
    void setOutput(const char* file, WriteMode mode, OutputFlags flags);
    // Standard input from this text through a pipe (executeAndWait only); the
    // text never appears in the printable command.
    void setInputText(const std::string& text);
    // Standard output into a pipe, kept up to maxBytes (executeAndWait only);
    // more is read and dropped, and outputTruncated() tells.
    void captureOutput(size_t maxBytes);
    const std::string& output() const { return m_output; }
    bool outputTruncated() const { return m_outputTruncated; }
    // The redirection files are opened with these file-system ids (the
    // invoking user's, for files in the user's folders).
    void setFileRights(uid_t uid, gid_t gid);
    // The child closes every descriptor from firstFd up before the exec.
    void closeDescriptors(int firstFd);

    const char* getPrintableCmdStr();

    // The child's waitpid status (0: exited with 0), or -1 when it was not started
    // or the wait failed. Anything other than 0 is a failure.
    int executeAndWait(SignalDisposition disp);
    // Starts the program detached; 0 once it has been exec'd, -1 otherwise.
    int executeInBackground(SignalDisposition disp);

    int argc() const { return m_argc; }
    const char* argv(int i) const { return (i >= 0 && i < m_argc) ? m_argv[i] : nullptr; }

private:
    int executeGeneric(SignalDisposition disp, WaitType waitType);
    bool validateRWX();
    static bool isProhibited(const char* path);
    void saveAndSetSignals();
    void restoreSignals();
    void childRun(SignalDisposition disp, WaitType waitType, int errFd);
    bool redirectIO();
    void pumpPipes();
    void setStr(char** slot, const char* value);

    struct DevAndInode {
        dev_t st_dev;
        ino_t st_ino;
    };
    // Shells that are never run, also under another name (same device and inode).
    static const char* const s_prohibitedProgs[];
    static DevAndInode s_prohibitedInodes[];
    static int s_prohibitedCount;

    int m_argc;
    char* m_argv[SC_MAXARGS_INT];
    int m_nice;
    char* m_stdin;
    char* m_stdout;
    char* m_stderr;
    WriteMode m_outMode;
    WriteMode m_errMode;
    int m_startDescriptorForClosing;
    bool m_fileRightsSet;
    uid_t m_fileUid;
    gid_t m_fileGid;
    QSStr m_printableCmdStr;
    bool m_printableCmdStrReady;
    // The caller's signal actions and mask while SIGCHLD is blocked and
    // SIGINT/SIGQUIT are ignored (saved through the event loop's helper);
    // the keys typed at the terminal meanwhile reach a caller that catches them
    // once the run is over.
    QsSigState m_savedSignals;
    bool m_signalsSaved;
    bool m_pipeIn;
    std::string m_inputText;
    size_t m_outputMax;  // 0: no capture
    std::string m_output;
    bool m_outputTruncated;
    int m_inFds[2];
    int m_outFds[2];
};
