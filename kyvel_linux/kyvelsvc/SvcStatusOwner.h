// Whose status file a command-line tunnel keeps, recorded in the root-only
// state folder, so that the start after a killed run can tell that user's
// status file that no tunnel is up.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xplatform/qsxp/QsIoDispatcher.h"

// The text a status file holds once no tunnel is up.
extern const char kStatusNoTunnel[];

// Records uid as the owner of the status file (replacing an older record).
bool svcRecordStatusOwner(const std::string& stateDir, uid_t uid);

// Drops the record: the tunnel's user has been told that no tunnel is up.
void svcDropStatusOwner(const std::string& stateDir);

// True while a record is there: a tunnel that claimed it was up ended
// without saying otherwise, and no start has restored the host since.
bool svcStatusOwnerRecorded(const std::string& stateDir);

// How long the rewrite below may take: it runs with the recorded user's ids,
// so she may stop it, and her home may not answer.
const int kStatusRewriteSeconds = 5;

// Rewrite children that outlived their kill (one held in a file system that
// never answers ends only when it does): the event loop reaps each as it
// ends, so none stays a zombie of the service. Needs the loop's dispatcher.
class SvcLeftChildren : public QsIoHandler {
public:
    SvcLeftChildren() = default;
    ~SvcLeftChildren() override;
    SvcLeftChildren(const SvcLeftChildren&) = delete;
    SvcLeftChildren& operator=(const SvcLeftChildren&) = delete;

    // Takes pidfd (pid's) over, unless it answers false; what names the
    // child in the log.
    bool keep(pid_t pid, int pidfd, const std::string& what);
    size_t count() const { return m_left.size(); }
    bool handleIo(QsIoHandle* h) override;

private:
    struct Left {
        pid_t pid;
        int pidfd;
        std::string what;
        std::unique_ptr<QsIoHandle> io;
    };
    std::vector<Left> m_left;
};

// When a record is there: rewrites that user's status file (home from the
// password database, "%s/%s/%s" with logDir and name) with kStatusNoTunnel,
// in a child with exactly that user's ids and groups, never following a link
// and never creating the file, its 0 to 2 on /dev/null; then drops the
// record. A child that has not ended within kStatusRewriteSeconds (time this
// process spends stopped not counted), whatever its state, is killed and the
// record dropped; one cut short because stopAsked (checked while waiting)
// answered true is killed and the record kept. A killed child that does not
// end goes to left (when given) to be reaped later. False when a record was
// there and the file could not be rewritten (a missing file counts as done).
bool svcRestoreRecordedStatus(const std::string& stateDir, const char* logDir, const char* name,
                              const std::function<bool()>& stopAsked = nullptr, SvcLeftChildren* left = nullptr);
