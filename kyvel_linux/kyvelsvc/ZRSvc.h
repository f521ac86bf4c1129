// The program's application object: options, roles, the event loop, and the
// user-interface side of the control protocol for the command-line client.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kyvel_linux/kyvelsvc/SvcOwnerLock.h"
#include "kyvel_linux/kyvelsvc/SvcStatusOwner.h"
#include "xplatform/qsclient/QSClient.h"
#include "xplatform/qsxp/QsIoDispatcher.h"
#include "xplatform/qszrsvc/IpcAcceptor.h"
#include "xplatform/qszrsvc/IpcConnection.h"
#include "xplatform/qszrsvc/QsZrUiApi.h"

// Exit statuses of the program.
enum {
    kExitOk = 0,
    kExitNotRoot = 1,  // also: no password could be read
    kExitUsage = 2,
    kExitUnreachable = 3,
    kExitSignin = 4,
    kExitBusy = 5,  // port or tunnel owned by another process
    kExitTunnel = 6,
    kExitUpload = 7,
    kExitStopped = 8,  // a stop signal before the tunnel was up
    kExitStdin = 255
};

extern bool g_is_client;
extern bool g_command_line;
extern bool g_logUploadFlag;

class ZRSvc : public QsIoHandler, public QsZrUiApi {
public:
    enum Mode { kUDP = 0, kZRP = 1 };

    ZRSvc();
    ~ZRSvc() override;

    // Runs the role the options choose; answers the exit status.
    int run(int argc, char** argv);
    // True when a client role is complete; otherwise exitStatus() tells
    // what the program answers (usage() first when it is kExitUsage).
    bool getOptions(int argc, char** argv);
    bool checkConnectToOxaOrProxy();
    bool doConnect();
    // The CONNECT request's body.
    void connectRequest(TLVMessage& m) const;
    // Without -y: takes the desktop's proxy for the sign-in at url.
    void readDesktopProxy(const char* url);
    bool writeStatus(const char* text);
    // Prints the status file (option -S); answers the exit status.
    static int printStatus();
    void usage(const char* name) const;
    int exitStatus() const { return m_exitStatus; }

    bool handleTimer(QsIoTimer* t) override;
    bool handleSignal(QsSigHandle* s, int signum) override;

    void onOpen(ZrStatus status, uint32_t handle) override;
    void onClose(ZrStatus status) override;
    void onConnect(TLVMessage& msg) override;
    void onDisconnect(TLVMessage& msg) override;
    void onAttach(TLVMessage& msg) override;
    void onGetInfo(TLVMessage& msg) override;
    void onGetCfg(TLVMessage& msg) override;
    void onZrModeSwitch(TLVMessage& msg) override;
    void onZrModeConnIdle(TLVMessage& msg) override;
    void onConfigExchangeComplete(TLVMessage& msg) override;

    // The status file's path (home from the password database).
    static bool statusPath(char* out, size_t size);
    // The certificate file's MD5 text into g_cert_hash; false for a null
    // name, and a file that cannot be read ends the program with status 1.
    static bool computeCertHash(const char* file);

    Mode m_mode = kUDP;
    const char* m_host = nullptr;
    const char* m_user = nullptr;
    const char* m_password = nullptr;
    const char* m_realm = nullptr;
    unsigned long m_port = kZrControlPort;
    const char* m_proxy = nullptr;
    unsigned long m_pport = 80;
    const char* m_pport_str = nullptr;
    const char* m_puser = nullptr;
    const char* m_ppass = nullptr;
    const char* m_pdomain = nullptr;
    unsigned long m_host_addr = 0;
    unsigned long m_local_addr = 0;
    const char* m_oxa_url = nullptr;
    QSClient* m_client = nullptr;
    QsIoDispatcher m_io;
    QsSigHandle m_sig_handle;
    QsIoTimer m_timer;
    IpcAcceptor* m_acceptor = nullptr;
    IpcConnection* m_conn = nullptr;
    char client_addr[256];

private:
    bool failUsage(const char* fmt, const char* arg);
    // Takes the owner lock and restores what a killed run left under it;
    // false (the holder named, unless !refuse) when it is held.
    bool takeTunnelOwnership(bool refuse = true);
    // A signing-in start's restore before its sign-in: the lock taken, the
    // host restored, the lock given back (a start stopped or slow in its
    // sign-in holds nothing). kExitOk, or the status to end with. Without
    // refuse a live tunnel is only left alone.
    int restoreBeforeSignIn(bool refuse);
    // The stop signal caught and not yet handled by the loop, 0 when none.
    int caughtStop() const;
    // Ends a start stopped by sig before its tunnel was up: a session made
    // is signed out first. The exit status.
    int stoppedBeforeTunnel(int sig);
    // Says that sig stopped the start before its tunnel was up.
    static void sayStopped(int sig, bool hadSession, bool signedOut);
    // Signs the session made by this start out at the gateway.
    bool signOut();
    // Says who holds the tunnel, to her and in the log.
    static void refuseTunnel(const SvcLockHolder& holder);
    // Undoes recorded routes, DNS and firewall changes; false when the
    // route record could not be read.
    bool undoHostChanges();
    // Gives the sessions kStopSeconds from now to end.
    void armStop();
    int signIn();
    // The role once the tunnel is owned (a client signed in): listener, loop.
    int serve(bool client);
    int loop(bool client);
    void finish(int status);
    void cleanup();
    char* keep(const char* text);  // a copy freed with the object

    int m_exitStatus = kExitOk;
    bool m_hcMode = false;
    long m_preAuth = 1;
    const char* m_cookieArg = nullptr;
    long m_userLevel = -1;
    bool m_proxyPrompt = false;
    bool m_fromStdin = false;
    bool m_userStop = false;
    bool m_signedIn = false;  // the gateway has a session of this start
    bool m_tunnelUp = false;  // the service has confirmed the tunnel
    int m_stoppedBy = 0;      // the stop signal that came before the tunnel was up
    bool m_stopHadSession = false;
    bool m_stopSignedOut = false;
    bool m_loopRan = false;
    bool m_done = false;
    bool m_deadlinePassed = false;
    bool m_desktopProxy = false;
    bool m_statusClaimsTunnel = false;  // the status file may say a tunnel is up
    int m_lockFd = -1;
    std::string m_stateDir;
    long long m_stopByMs = 0;
    QsIoTimer m_deadline;
    QsIoTimer m_tick;
    SvcLeftChildren m_leftRewrites;  // reaped by the loop
    std::unique_ptr<QSClient> m_clientOwner;
    std::vector<char*> m_kept;
};
