#include "xplatform/qszrsvc/RouteJournal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "xplatform/qsxp/QSByteReader.h"
#include "xplatform/qsxp/QSLog.h"

#define RJ_EVENT "session"

namespace {

// Routes the tunnel added, system routes it lowered, system routes it left
// in place (which tell the restore a route that was there from one added
// since).
enum : uint8_t { kAdded = 'A', kDemoted = 'R', kLeft = 'I' };
// Follows a route's entry with what the kernel knew of it besides (protocol,
// scope, type, flags, source), so that it comes back as it was. Of an
// entry's length and a kind readers before it pass over: a record stays
// readable both ways, and one without it gives its routes back as before.
const uint8_t kAttrs = 'P';
const size_t kRecordLen = 1 + 4 * 5 + 16;
const char kMagic[8] = {'k', 'y', 'r', 't', 'j', 'n', 'l', '1'};
// Ends a record that holds the routes left in place (and whose writer adds
// a lowered copy before it deletes the route): shorter than a record, so
// that a reader before it passes over it.
const unsigned char kThisVersionMark[2] = {'v', '2'};

// A system route recorded as it stood is never changed: no record undoes it.
void appendList(std::vector<unsigned char>& out, const RouteMonitorBase& rm, const QSList& list, uint8_t kind,
                bool skipKept) {
    for (QSListItem* it = list.getHead(); it; it = list.getNext(it)) {
        const RouteEntry* e = static_cast<const RouteEntry*>(list.getValue(it));
        if (skipKept && rm.isKeptSystemRoute(*e)) continue;
        unsigned char rec[kRecordLen];
        QSByteWriter w(rec, sizeof(rec));
        w.u8(kind);
        w.raw32(e->dest);
        w.raw32(e->netmask);
        w.raw32(e->gateway);
        w.be32(e->if_id);
        w.be32(e->metric);
        w.bytes(e->data, sizeof(e->data));
        out.insert(out.end(), rec, rec + sizeof(rec));
        if (!e->has_attrs) continue;
        unsigned char attrs[kRecordLen];
        memset(attrs, 0, sizeof(attrs));
        QSByteWriter a(attrs, sizeof(attrs));
        a.u8(kAttrs);
        a.u8(e->protocol);
        a.u8(e->scope);
        a.u8(e->type);
        a.be32(e->flags);
        a.raw32(e->prefsrc);
        out.insert(out.end(), attrs, attrs + sizeof(attrs));
    }
}

bool readFile(const std::string& path, std::vector<unsigned char>& out) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Only root's own private record is believed.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
        st.st_size > (1 << 20)) {
        close(fd);
        return false;
    }
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    out.resize(got);
    return true;
}

typedef std::vector<std::pair<uint8_t, RouteEntry>> Records;

// An older record's system route as it stood: recorded as added and as
// demoted alike, and never changed.
bool keptAsItStood(const Records& recs, size_t i) {
    const RouteEntry& a = recs[i].second;
    uint8_t other = recs[i].first == kAdded ? kDemoted : recs[i].first == kDemoted ? kAdded : 0;
    for (size_t j = 0; other && j < recs.size(); j++) {
        const RouteEntry& b = recs[j].second;
        if (recs[j].first == other && a.dest == b.dest && a.netmask == b.netmask && a.gateway == b.gateway &&
            a.metric == b.metric && memcmp(a.data, b.data, sizeof(a.data)) == 0)
            return true;
    }
    return false;
}

// The records of one file; false when it is none of ours. thisVersion:
// it is of this version (it holds the routes the tunnel left in place).
bool readRecords(const std::string& f, Records& out, bool& thisVersion) {
    std::vector<unsigned char> data;
    if (!readFile(f, data) || data.size() < sizeof(kMagic) || memcmp(data.data(), kMagic, sizeof(kMagic)) != 0)
        return false;
    QSByteReader r(data.data() + sizeof(kMagic), data.size() - sizeof(kMagic));
    bool routeBefore = false;  // the entry before is a route this reader keeps
    while (r.remaining() >= kRecordLen) {
        uint8_t kind = 0;
        r.u8(kind);
        const unsigned char* body = r.view(kRecordLen - 1);
        if (!body) break;
        QSByteReader b(body, kRecordLen - 1);
        if (kind == kAttrs) {
            // What the kernel knew of the entry before it.
            if (!routeBefore) continue;
            routeBefore = false;
            RouteEntry& prev = out.back().second;
            uint8_t protocol = 0, scope = 0, type = 0;
            uint32_t flags = 0, prefsrc = 0;
            b.u8(protocol);
            b.u8(scope);
            b.u8(type);
            b.be32(flags);
            b.raw32(prefsrc);
            if (!b.ok()) continue;
            prev.has_attrs = 1;
            prev.protocol = protocol;
            prev.scope = scope;
            prev.type = type;
            prev.flags = flags;
            prev.prefsrc = prefsrc;
            continue;
        }
        RouteEntry e;
        memset(&e, 0, sizeof(e));
        b.raw32(e.dest);
        b.raw32(e.netmask);
        b.raw32(e.gateway);
        b.be32(e.if_id);
        b.be32(e.metric);
        b.bytes(e.data, sizeof(e.data));
        if (!b.ok()) break;
        e.data[sizeof(e.data) - 1] = 0;
        routeBefore = false;
        // A kind of a later writer is no route of ours to change.
        if (kind != kAdded && kind != kDemoted && kind != kLeft) {
            QSLOG(RJ_EVENT, kQSLogWarn, "route record %s: an entry of unknown kind %u left alone", f.c_str(),
                  unsigned(kind));
            continue;
        }
        out.push_back(std::make_pair(kind, e));
        routeBefore = true;
    }
    unsigned char mark[sizeof(kThisVersionMark)];
    thisVersion = r.remaining() == sizeof(mark) && r.bytes(mark, sizeof(mark)) &&
                   memcmp(mark, kThisVersionMark, sizeof(mark)) == 0;
    return true;
}

}  // namespace

bool RouteJournalWrite(const char* path, const RouteMonitorBase& rm) {
    std::vector<unsigned char> data(kMagic, kMagic + sizeof(kMagic));
    appendList(data, rm, rm.routeList(), kAdded, false);
    appendList(data, rm, rm.excludeRouteList(), kAdded, true);
    appendList(data, rm, rm.delRouteList(), kDemoted, true);
    appendList(data, rm, rm.ignoreRouteList(), kLeft, false);
    data.insert(data.end(), kThisVersionMark, kThisVersionMark + sizeof(kThisVersionMark));
    std::string tmp = std::string(path) + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QSLOG(RJ_EVENT, kQSLogError, "cannot write the route record %s: %d", tmp.c_str(), errno);
        return false;
    }
    // Root's record in root's group, whatever group a set-user-id caller has.
    bool ok = fchown(fd, 0, 0) == 0 && write(fd, data.data(), data.size()) == ssize_t(data.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        QSLOG(RJ_EVENT, kQSLogError, "cannot write the route record %s: %d", path, errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void RouteJournalRemove(const char* path) {
    unlink(path);
    unlink((std::string(path) + ".new").c_str());
}

int RouteJournalRecover(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "routes-", 7) == 0) files.push_back(std::string(dir) + "/" + e->d_name);
    }
    closedir(d);
    int undone = 0;
    for (const std::string& f : files) {
        Records recs;
        bool thisVersion = false;
        bool ok = f.size() < 4 || f.compare(f.size() - 4, 4, ".new") != 0;
        if (ok && readRecords(f, recs, thisVersion)) {
            RouteMonitorBase rm(nullptr, nullptr);
            rm.init(0, false);
            if (!thisVersion) rm.adoptingOlderRecord();
            for (size_t i = 0; i < recs.size(); i++) {
                const RouteEntry& e = recs[i].second;
                if (keptAsItStood(recs, i)) continue;
                if (recs[i].first == kDemoted)
                    rm.adoptLowered(e);
                else if (recs[i].first == kLeft)
                    rm.adoptLeft(e);
                else if (recs[i].first == kAdded)
                    rm.adoptAdded(e);
            }
            rm.restoreRoutes();
            undone++;
            QSLOG(RJ_EVENT, kQSLogInfo, "routes of an ended tunnel restored from %s", f.c_str());
        }
        unlink(f.c_str());
    }
    return undone;
}
