#include "kyvel_linux/kyvelUi/StoreSave.h"

#include <jansson.h>

#include <string>
#include <vector>

#include "kyvel_linux/ConnStore/ConnStore.h"
#include "kyvel_linux/kyvelUi/KyvelUiState.h"
#include "xplatform/qsxp/QSLog.h"

#define UI_EVENT "kyvelui"

namespace {

struct SaveJob {
    std::string command, firstEntry, details;
    GWeakRef sender;
    bool ok = false;
    std::string error;
};

// One worker: the saves reach the store in the order the page sent them.
GThreadPool* g_savePool = nullptr;

void freeJob(gpointer p) {
    SaveJob* job = static_cast<SaveJob*>(p);
    g_weak_ref_clear(&job->sender);
    delete job;
}

// Back on the GTK thread.
gboolean saveDone(gpointer p) {
    SaveJob* job = static_cast<SaveJob*>(p);
    if (!job->ok) {
        QSLOG(UI_EVENT, kQSLogError, "Unable to write the connection store: %s", job->error.c_str());
        if (gpointer view = g_weak_ref_get(&job->sender)) {
            runScript(WEBKIT_WEB_VIEW(view), jsCall("raiseAlert", {job->error}));
            g_object_unref(view);
        }
    }
    // What the store holds now, whatever came of the save: a refused change
    // is not shown as made, and lines others added are shown.
    if (job->command == "SaveConnections") showStoreConnections();
    return G_SOURCE_REMOVE;
}

void runSave(gpointer p, gpointer) {
    SaveJob* job = static_cast<SaveJob*>(p);
    if (job->command == "SaveConnections")
        job->ok = save_connection_list(job->details.c_str(), &job->error);
    else
        job->ok = write_connection_to_store(job->firstEntry.c_str(), job->details.c_str(), &job->error);
    g_idle_add_full(G_PRIORITY_DEFAULT, saveDone, job, freeJob);
}

}  // namespace

void storeSaveFromPage(WebKitWebView* sender, const BridgeCommand& c) {
    if (!g_savePool) g_savePool = g_thread_pool_new(runSave, nullptr, 1, FALSE, nullptr);
    SaveJob* job = new SaveJob();
    job->command = c.command;
    if (c.command == "SaveConnections") {
        job->details = c.get("connChanges");
    } else {
        job->firstEntry = c.get("firstEntry");
        job->details = c.get("connDetails");
    }
    g_weak_ref_init(&job->sender, sender);
    g_thread_pool_push(g_savePool, job, nullptr);
}

void showStoreConnections() {
    if (!gMainWebView) return;
    std::vector<StoreConnection> conns;
    std::string why;
    if (!get_store_connections(conns, &why)) {
        // The table stays as it is; the store's reader has logged why.
        QSLOG(UI_EVENT, kQSLogError, "Cannot list the connection store: %s", why.c_str());
        return;
    }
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
    g_thread_pool_free(g_savePool, FALSE, TRUE);
    g_savePool = nullptr;
    // Their answers stay queued on the ended main loop: no page is left to tell.
}
