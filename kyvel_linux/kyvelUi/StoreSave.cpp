#include "kyvel_linux/kyvelUi/StoreSave.h"

#include <jansson.h>

#include <atomic>
#include <string>
#include <vector>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "xplatform/qsxp/QSLog.h"

#define UI_EVENT "kyvelui"

namespace {

enum class SaveKind { kPageList, kPageLine, kPreferredCert };

struct SaveJob {
    SaveKind kind;
    std::string firstEntry, details;  // the page's
    std::string connName, certName;   // the sign-in's choice
    GWeakRef sender;                  // the page told of a failure; the main page for the sign-in's
    bool ok = false;
    std::string error, aside;
};

// One worker: the changes reach the store in the order they were made.
GThreadPool* g_savePool = nullptr;
// Set as the program ends: a change that has not started is dropped.
std::atomic<bool> g_closing{false};

void freeJob(gpointer p) {
    SaveJob* job = static_cast<SaveJob*>(p);
    g_weak_ref_clear(&job->sender);
    delete job;
}

// Back on the GTK thread.
gboolean saveDone(gpointer p) {
    SaveJob* job = static_cast<SaveJob*>(p);
    std::string say = job->aside;
    if (!job->ok) {
        QSLOG(UI_EVENT, kQSLogError, "Unable to write the connection store: %s", job->error.c_str());
        if (job->kind != SaveKind::kPreferredCert)
            say = job->error;
        else if (!job->certName.empty())
            say = "The certificate " + job->certName + " chosen for " + job->connName +
                  " was not kept with the connection. " + job->error;
        // (Without a certificate the write-back only restates what the store
        // held when the sign-in read it: nothing the user chose is lost.)
    }
    gpointer view = g_weak_ref_get(&job->sender);
    // What the store holds now, whatever came of a page's save: a refused
    // change is not shown as made, and lines others added are shown. The
    // sign-in's choice changes what the rows name, but only when it was kept.
    if (job->kind == SaveKind::kPageList || (job->kind == SaveKind::kPreferredCert && job->ok)) {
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
    return G_SOURCE_REMOVE;
}

void runSave(gpointer p, gpointer) {
    SaveJob* job = static_cast<SaveJob*>(p);
    if (g_closing.load()) {
        // Nothing changes, as when the store stays busy; no page is left to tell.
        freeJob(job);
        return;
    }
    switch (job->kind) {
    case SaveKind::kPageList: job->ok = save_connection_list(job->details.c_str(), &job->error, &job->aside); break;
    case SaveKind::kPageLine:
        job->ok = write_connection_to_store(job->firstEntry.c_str(), job->details.c_str(), &job->error, &job->aside);
        break;
    case SaveKind::kPreferredCert:
        job->ok = update_connection_store_with_preferred_cert(job->connName.c_str(), job->certName.c_str(),
                                                              &job->error);
        break;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, saveDone, job, freeJob);
}

void queue(SaveJob* job, WebKitWebView* tell) {
    if (!g_savePool) g_savePool = g_thread_pool_new(runSave, nullptr, 1, FALSE, nullptr);
    g_weak_ref_init(&job->sender, tell);
    g_thread_pool_push(g_savePool, job, nullptr);
}

}  // namespace

void storeSaveFromPage(WebKitWebView* sender, const BridgeCommand& c) {
    SaveJob* job = new SaveJob();
    if (c.command == "SaveConnections") {
        job->kind = SaveKind::kPageList;
        job->details = c.get("connChanges");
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
    std::vector<StoreConnection> conns;
    std::string why;
    if (!get_store_connections(conns, &why)) {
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
    for (const StoreConnection& c : conns) {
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
    g_closing = true;
    // A save waiting on a lock held elsewhere would keep the program for its
    // whole wait, one after another; only the one running is waited for.
    guint left = g_thread_pool_unprocessed(g_savePool);
    if (left > 0)
        QSLOG(UI_EVENT, kQSLogInfo, "Closing: %u changes of the connection list not yet started are dropped", left);
    g_thread_pool_free(g_savePool, FALSE, TRUE);
    g_savePool = nullptr;
    // Their answers stay queued on the ended main loop: no page is left to tell.
}
