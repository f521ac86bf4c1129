#include "kyvel_linux/kyvelUi/StoreSave.h"

#include <jansson.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "xplatform/qsxp/QSLog.h"

#define UI_EVENT "kyvelui"

namespace {

// kWithdraw: the Delete of a row whose add was not yet listed back, which
// names no line of the store but the add it withdraws.
enum class SaveKind { kPageList, kPageLine, kPreferredCert, kWithdraw, kFinish };

// A connection the main page added, from its add until a Delete of its row
// made before the row was listed back withdraws it: from then on the add is
// not made if it has not been, and the line it made is removed if it was.
struct AddRecord {
    std::string conn;  // the page's connection, JSON object text
    std::string name, url;
    enum State { kQueued, kRunning, kKept, kFailed } state = kQueued;
    bool claimed = false;  // withdrawn by a Delete
    // Its line, made and not yet removed, is left out of the lists shown.
    bool hidden = false;
    int jobs = 0;  // the jobs that name it
};

struct SaveJob {
    SaveKind kind;
    std::string firstEntry, details;  // the page's
    std::string connName, certName;   // the sign-in's choice
    GWeakRef sender;                  // the page told of a failure; the main page for the sign-in's
    AddRecord* add = nullptr;         // the add this job makes, or withdraws
    bool ok = false;
    std::string error, aside;
};

// One worker: the changes reach the store in the order they were made.
GThreadPool* g_savePool = nullptr;

// What the worker and the GTK thread share.
std::mutex g_lock;
// Set as the program closes: a change not yet made is kept for the close's
// one change of the store (g_left) instead of made on its own.
bool g_closing = false;
std::vector<SaveJob*> g_left;
// Changes made, their answers not yet given on the GTK thread, in order.
std::deque<SaveJob*> g_done;
// What the close's change of the store left out, in words (set by the
// worker before it answers the close).
std::vector<std::pair<std::string, std::string>> g_notKept;  // change, why
std::chrono::steady_clock::time_point g_closeDeadline;
// The main page's adds, oldest first; each stays while a job names it, and
// the last few settled ones stay for a Delete still to come.
std::list<AddRecord> g_added;
const size_t kAddsKept = 256;

// Under g_lock.
void dropSettledAdds() {
    size_t idle = 0;
    for (const AddRecord& r : g_added) idle += r.jobs == 0;
    for (auto it = g_added.begin(); it != g_added.end() && idle > kAddsKept;) {
        if (it->jobs == 0) {
            it = g_added.erase(it);
            idle--;
        } else {
            ++it;
        }
    }
}

// Under g_lock.
void freeJobLocked(SaveJob* job) {
    g_weak_ref_clear(&job->sender);
    if (job->add) {
        job->add->jobs--;
        dropSettledAdds();
    }
    delete job;
}

void freeJob(SaveJob* job) {
    std::lock_guard<std::mutex> lk(g_lock);
    freeJobLocked(job);
}

// Under g_lock: whether the job is to be made at all. An add withdrawn
// before it was made is not; a withdrawal has something to do only when its
// add was kept.
bool hasWork(const SaveJob& job) {
    if (!job.add) return job.kind != SaveKind::kWithdraw;
    if (job.kind == SaveKind::kWithdraw) return job.add->state == AddRecord::kKept;
    return !job.add->claimed;
}

// A name in a sentence, isolated: a direction mark in it (a right-to-left
// override, a stray end of isolation) reorders nothing of the sentence
// around it.
std::string isolated(const std::string& name) { return isolatedText(name); }

// Back on the GTK thread.
void saveDone(SaveJob* job) {
    std::string say = job->aside;
    if (!job->ok) {
        QSLOG(UI_EVENT, kQSLogError, "Unable to write the connection store: %s", job->error.c_str());
        if (job->kind != SaveKind::kPreferredCert)
            say = job->error;
        else if (!job->certName.empty())
            say = "The certificate " + isolated(job->certName) + " chosen for " + isolated(job->connName) +
                  " was not kept with the connection. " + job->error;
        // (Without a certificate the write-back only restates what the store
        // held when the sign-in read it: nothing the user chose is lost.)
    }
    gpointer view = g_weak_ref_get(&job->sender);
    // What the store holds now, whatever came of a page's save: a refused
    // change is not shown as made, and lines others added are shown. The
    // sign-in's choice changes what the rows name, but only when it was kept.
    if (job->kind == SaveKind::kPageList || job->kind == SaveKind::kWithdraw ||
        (job->kind == SaveKind::kPreferredCert && job->ok)) {
        // One alert holds both what the change met and what the listing finds.
        if (view && view == (gpointer)gMainWebView) {
            showStoreConnections(say);
            say.clear();
        } else {
            showStoreConnections();
        }
    }
    if (view) {
        if (!say.empty()) runScript(WEBKIT_WEB_VIEW(view), jsCall("raiseAlert", {say}));
        g_object_unref(view);
    }
}

gboolean answerDone(gpointer) {
    for (;;) {
        SaveJob* job;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            if (g_done.empty()) break;
            job = g_done.front();
            g_done.pop_front();
        }
        saveDone(job);
        freeJob(job);
    }
    return G_SOURCE_REMOVE;
}

ConnStoreChange changeOf(const SaveJob& job) {
    switch (job.kind) {
    case SaveKind::kPageList: return ConnStoreChange(ConnStoreChange::kList, job.details);
    case SaveKind::kPageLine: return ConnStoreChange(ConnStoreChange::kLine, job.firstEntry, job.details);
    case SaveKind::kWithdraw: return ConnStoreChange(ConnStoreChange::kRemoveAdded, job.add ? job.add->conn : "");
    default: return ConnStoreChange(ConnStoreChange::kPreferredCert, job.connName, job.certName);
    }
}

// What the user did, in words: each change a job holds.
std::vector<std::string> describe(const SaveJob& job) {
    std::vector<std::string> out;
    if (job.kind == SaveKind::kPreferredCert) {
        // (An empty one only restates what the store held: nothing she chose.)
        if (!job.certName.empty())
            out.push_back("the certificate " + isolated(job.certName) + " chosen for " + isolated(job.connName));
        return out;
    }
    if (job.kind == SaveKind::kWithdraw) {
        if (job.add) out.push_back("the deletion of " + isolated(job.add->name));
        return out;
    }
    json_error_t err;
    json_t* root = json_loads(job.details.c_str(), 0, &err);
    if (job.kind == SaveKind::kPageLine) {
        const char* name = json_string_value(json_object_get(root, "connName"));
        if (job.firstEntry == "y") out.push_back("the connection list written anew");
        else if (name) out.push_back("the addition of " + isolated(name));
        else if (!job.details.empty()) out.push_back("a line of the connection list");
    } else {
        size_t i;
        json_t* op;
        json_array_foreach(root, i, op) {
            const char* kind = json_string_value(json_object_get(op, "op"));
            const char* name = json_string_value(json_object_get(json_object_get(op, "conn"), "connName"));
            std::string what = kind && strcmp(kind, "remove") == 0 ? "the deletion"
                               : kind && strcmp(kind, "add") == 0  ? "the addition"
                                                                    : "the change";
            out.push_back(name ? what + " of " + isolated(name) : what + " of a connection");
        }
    }
    json_decref(root);
    return out;
}

// What came of a job, for the add it makes or withdraws.
void noteMade(const SaveJob& job, bool kept) {
    if (!job.add) return;
    std::lock_guard<std::mutex> lk(g_lock);
    if (job.kind == SaveKind::kWithdraw) job.add->hidden = false;
    else job.add->state = kept ? AddRecord::kKept : AddRecord::kFailed;
}

// The close's one change of the store: every change not yet made, in order,
// within what is left of one wait for the lock.
void finishSaves() {
    std::vector<SaveJob*> jobs;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        jobs.swap(g_left);
    }
    // (A withdrawn add and a withdrawal with nothing to remove are neither
    // made nor named: what she wanted is what the store holds.)
    std::vector<ConnStoreChange> changes;
    std::vector<SaveJob*> made;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        for (SaveJob* job : jobs) {
            if (!hasWork(*job)) continue;
            changes.push_back(changeOf(*job));
            made.push_back(job);
        }
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(g_closeDeadline - std::chrono::steady_clock::now());
    apply_connection_store_changes(changes, left.count() > 0 ? int(left.count()) : 0);
    size_t kept = 0;
    std::vector<std::pair<std::string, std::string>> lost;
    for (size_t i = 0; i < made.size(); i++) {
        if (changes[i].kept) kept++;
        else
            for (const std::string& d : describe(*made[i])) lost.emplace_back(d, changes[i].error);
        noteMade(*made[i], changes[i].kept);
    }
    for (SaveJob* job : jobs) freeJob(job);
    QSLOG(UI_EVENT, kQSLogInfo, "Closing: %zu of %zu changes of the connection list not yet made were kept", kept,
          made.size());
    std::lock_guard<std::mutex> lk(g_lock);
    g_notKept.insert(g_notKept.end(), lost.begin(), lost.end());
}

void runSave(gpointer p, gpointer loop) {
    SaveJob* job = static_cast<SaveJob*>(p);
    if (job->kind == SaveKind::kFinish) {
        finishSaves();
        freeJob(job);
        g_idle_add([](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        return;
    }
    bool work;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_closing) {
            g_left.push_back(job);
            return;
        }
        work = hasWork(*job);
        if (work && job->add && job->kind != SaveKind::kWithdraw) job->add->state = AddRecord::kRunning;
    }
    // (Nothing to do is done; the page is shown the store's list all the same.)
    job->ok = true;
    if (work) {
        std::vector<ConnStoreChange> one{changeOf(*job)};
        // A chosen certificate says nothing of a store set aside, as before.
        job->ok = apply_connection_store_changes(one, conn_store_lock_wait_ms,
                                                 job->kind == SaveKind::kPreferredCert ? nullptr : &job->aside);
        if (!job->ok) job->error = one[0].error;
    }
    // (An add not made stays as it was: withdrawn, never to be made.)
    if (work || job->kind == SaveKind::kWithdraw) noteMade(*job, job->ok);
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_closing) {
        // Closing meanwhile: a change that failed goes into the close's
        // change (after the failed ones whose answers were still to come,
        // before those not yet started); one made needs no answer.
        if (job->ok) freeJobLocked(job);
        else g_left.push_back(job);
        return;
    }
    g_done.push_back(job);
    g_idle_add(answerDone, nullptr);
}

GMainLoop* g_finishLoop = nullptr;

// Why a change was not kept, as said when the window goes: what the store
// met, without the advice for a window that stays.
std::string reasonAtClose(const std::string& why) {
    if (why == conn_store_busy_text) return "The connection list was busy: another program was changing it.";
    if (why == conn_store_changed_text)
        return "The connection list had been changed by another program since the window read it.";
    return why;
}

void queue(SaveJob* job, WebKitWebView* tell) {
    if (!g_savePool) {
        g_finishLoop = g_main_loop_new(nullptr, FALSE);
        g_savePool = g_thread_pool_new(runSave, g_finishLoop, 1, FALSE, nullptr);
    }
    g_weak_ref_init(&job->sender, tell);
    g_thread_pool_push(g_savePool, job, nullptr);
}

// The one change of a page's save when it is an add, or a removal that
// names no line (the Delete of a row not yet listed back): its connection.
std::string pageAddOrWithdrawal(const std::string& changes, bool& withdraws, std::string& name, std::string& url) {
    json_error_t err;
    json_t* root = json_loads(changes.c_str(), 0, &err);
    std::string out;
    json_t* op = json_array_size(root) == 1 ? json_array_get(root, 0) : nullptr;
    const char* kind = json_string_value(json_object_get(op, "op"));
    json_t* conn = json_object_get(op, "conn");
    const char* n = json_string_value(json_object_get(conn, "connName"));
    const char* u = json_string_value(json_object_get(conn, "baseUrl"));
    withdraws = kind && strcmp(kind, "remove") == 0 && !json_object_get(op, "line");
    if (n && u && json_is_object(conn) && (withdraws || (kind && strcmp(kind, "add") == 0))) {
        char* d = json_dumps(conn, 0);
        if (d) out = d;
        free(d);
        name = n;
        url = u;
    }
    json_decref(root);
    return out;
}

// Under g_lock: the newest add of this connection no Delete has withdrawn.
AddRecord* unclaimedAdd(const std::string& name, const std::string& url) {
    for (auto it = g_added.rbegin(); it != g_added.rend(); ++it)
        if (!it->claimed && it->name == name && it->url == url) return &*it;
    return nullptr;
}

}  // namespace

void storeSaveFromPage(WebKitWebView* sender, const BridgeCommand& c) {
    SaveJob* job = new SaveJob();
    if (c.command == "SaveConnections") {
        job->kind = SaveKind::kPageList;
        job->details = c.get("connChanges");
        bool withdraws = false;
        std::string name, url, conn = pageAddOrWithdrawal(job->details, withdraws, name, url);
        std::lock_guard<std::mutex> lk(g_lock);
        if (withdraws) {
            // Withdrawn from now on: not made if it has not been; its line,
            // once made, is not shown and then removed. (None left to
            // withdraw: the add was never kept, and there is nothing to do.)
            job->kind = SaveKind::kWithdraw;
            job->add = conn.empty() ? nullptr : unclaimedAdd(name, url);
            if (job->add) {
                job->add->claimed = true;
                job->add->hidden = job->add->state == AddRecord::kRunning || job->add->state == AddRecord::kKept;
            }
        } else if (!conn.empty()) {
            g_added.push_back(AddRecord());
            job->add = &g_added.back();
            job->add->conn = conn;
            job->add->name = name;
            job->add->url = url;
        }
        if (job->add) job->add->jobs++;
    } else {
        job->kind = SaveKind::kPageLine;
        job->firstEntry = c.get("firstEntry");
        job->details = c.get("connDetails");
    }
    queue(job, sender);
}

void storeKeepPreferredCert(const std::string& connName, const std::string& certName) {
    SaveJob* job = new SaveJob();
    job->kind = SaveKind::kPreferredCert;
    job->connName = connName;
    job->certName = certName;
    queue(job, gMainWebView);
}

void showStoreConnections(const std::string& said) {
    if (!gMainWebView) return;
    // A withdrawn add's line, made and not yet removed, is not shown: the
    // last line of what each wrote. Taken before the store is read: a
    // removal made meanwhile is then in what is read, never the other way.
    std::vector<json_t*> withdrawn;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        for (const AddRecord& r : g_added) {
            if (!r.hidden || r.state != AddRecord::kKept) continue;
            json_t* page = load_json(r.conn.c_str());
            withdrawn.push_back(conn_store_added_connection(page));
            json_decref(page);
        }
    }
    std::vector<StoreConnection> conns;
    std::string why;
    bool listed = get_store_connections(conns, &why);
    std::vector<bool> shown(conns.size(), true);
    for (json_t* line : withdrawn) {
        for (size_t i = conns.size(); i-- > 0;) {
            if (shown[i] && json_equal(conns[i].conn, line)) {
                shown[i] = false;
                break;
            }
        }
        json_decref(line);
    }
    if (!listed) {
        QSLOG(UI_EVENT, kQSLogError, "Cannot list the connection store: %s", why.c_str());
        // No row of what cannot be read stays shown, and the user is told
        // what was found there.
        runScript(gMainWebView, connectionListingScript({}));
        std::string text = said;
        if (!text.empty()) text += text.back() == '.' ? " " : ". ";
        runScript(gMainWebView, jsCall("raiseAlert", {text + why}));
        return;
    }
    if (!said.empty()) runScript(gMainWebView, jsCall("raiseAlert", {said}));
    std::vector<ListedConnection> rows;
    for (size_t i = 0; i < conns.size(); i++) {
        if (!shown[i]) continue;
        const StoreConnection& c = conns[i];
        const char* name = json_string_value(json_object_get(c.conn, "connName"));
        const char* url = json_string_value(json_object_get(c.conn, "baseUrl"));
        json_t* cert = json_object_get(c.conn, "preferredCert");
        const char* certText = json_is_string(cert) ? json_string_value(cert) : "";
        QSLOG(UI_EVENT, kQSLogDebug, "Populating connection table from store, title: %s baseUrl: %s cert: %s", name,
              url, certText);
        rows.push_back({name, url, certText, c.id});
    }
    cleanup_store_connections(conns);
    runScript(gMainWebView, connectionListingScript(rows));
}

void storeSavesFinish() {
    if (!g_savePool) return;
    // However many changes wait, the close waits for the store's lock once:
    // those not yet made go into one change of the store, which waits only
    // for what is left of the wait that starts now.
    guint waiting = g_thread_pool_unprocessed(g_savePool);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_closing = true;
        g_closeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(conn_store_lock_wait_ms);
        // Answers not yet given: a change that failed is tried again with
        // the others, in its place before them; the rest is done.
        for (auto it = g_done.rbegin(); it != g_done.rend(); ++it) {
            if ((*it)->ok) freeJobLocked(*it);
            else g_left.insert(g_left.begin(), *it);
        }
        g_done.clear();
    }
    QSLOG(UI_EVENT, kQSLogInfo, "Closing: the changes of the connection list not yet made (%u waiting) are made "
          "together", waiting);
    SaveJob* finish = new SaveJob();
    finish->kind = SaveKind::kFinish;
    g_weak_ref_init(&finish->sender, nullptr);
    g_thread_pool_push(g_savePool, finish, nullptr);
    // The window is drawn and answers meanwhile.
    g_main_loop_run(g_finishLoop);
    g_thread_pool_free(g_savePool, FALSE, TRUE);
    g_savePool = nullptr;
    g_main_loop_unref(g_finishLoop);
    g_finishLoop = nullptr;
    std::vector<std::pair<std::string, std::string>> lost;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        lost.swap(g_notKept);
        // Posted while the window closed: not made.
        for (SaveJob* job : g_left) {
            if (hasWork(*job))
                for (const std::string& d : describe(*job)) lost.emplace_back(d, "The window was closing.");
            freeJobLocked(job);
        }
        g_left.clear();
    }
    if (lost.empty()) return;
    for (auto& l : lost) l.second = reasonAtClose(l.second);
    // Said before the window goes: which changes are not in the store, and why.
    std::string text = "These changes of the connection list were not kept: ";
    bool oneWhy = true;
    for (const auto& l : lost) oneWhy = oneWhy && l.second == lost[0].second;
    for (size_t i = 0; i < lost.size(); i++) {
        if (i) text += "; ";
        text += lost[i].first;
        if (!oneWhy) text += " (" + lost[i].second + ")";
    }
    text += ".";
    if (oneWhy) text += " " + lost[0].second;
    // The window goes: what she can do is open it again.
    text += " Open the window again to make them: the list it shows is the one kept.";
    QSLOG(UI_EVENT, kQSLogError, "Closing: %s", text.c_str());
    if (!gMainWebView) return;
    runScript(gMainWebView, jsCall("closingNotKept", {text}));
    // Until she has read it and closes the window again.
    gtk_main();
}
