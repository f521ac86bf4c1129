// The connection store: the graphical client's saved connections, one JSON
// object per line in a per-user text file. Every write goes to a new file in
// the same folder that is synced and renamed into place, so a crash leaves the
// old or the new store; a link or a FIFO at the path is neither followed nor
// rewritten. A store too large to read is refused by the readers; the page's
// new store replaces it and it is kept beside as ".oversize" (".oversize.1",
// ".oversize.2"... when that name is taken). Every change holds an exclusive
// lock on ".kyvel_Connections.lock" in the same folder from its read to its
// rename, waiting for it a few seconds at most; readers take no lock. A change
// that fails says why in words for the user (errorText).
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

typedef struct json_t json_t;

// Largest store that is read or written.
#define CONN_STORE_MAX_SIZE (1024 * 1024)

// The two members every line must hold.
extern const char conn_store_fields[2][256];

// The user's home: $HOME when it is an absolute path, else the password database's.
std::string conn_store_home_dir();
// $HOME + "/.kyvel_secure/kyvel/" + "/.kyvel_Connections.txt".
std::string get_connection_store_file_path();

json_t* load_json(const char* text);

// Opens the store for reading: no link, no FIFO, only a regular file of at
// most CONN_STORE_MAX_SIZE bytes. Null (and a log line) otherwise.
FILE* open_connection_store_for_read();

// The next line holding both fields and no NUL byte, with its line feed; its
// length, 0 at the end.
unsigned read_next_line_from_fp(FILE* fp, std::string& line);

// Every line that parses as an object with both fields, in file order; always 0.
int get_json_elements_for_connections(std::vector<json_t*>& out);
void cleanup_json_elements(std::vector<json_t*>& elems);

// Copies the connection's "preferredCert" (at most 1023 characters) into
// certName (1024 bytes); left as it was when no line matches.
void get_default_cert_for_connection(const char* connName, char* certName);

// Sets (the empty text clears) "preferredCert" of the connection and rewrites
// the store. Lines that do not parse or lack a field stay as they are. True
// when the new store is in place.
bool update_connection_store_with_preferred_cert(const char* connName, const char* certName,
                                                 std::string* errorText = nullptr);

// The page's "WriteConnectionsToStore": firstEntry "y" starts a new store with
// connDetails, otherwise connDetails is appended. connDetails must be one JSON
// object on one line (or empty: nothing is added). False, with errorText set,
// when refused or when the store could not be replaced.
// asideText: what the user is told when an oversize store was set aside
// (where it now is); left as it was otherwise.
bool write_connection_to_store(const char* firstEntry, const char* connDetails, std::string* errorText = nullptr,
                               std::string* asideText = nullptr);

// A connection line of the store as the page is shown it: an object with
// string "connName" and "baseUrl", and the line's identity (the SHA-256 of its
// text and its number among the lines of that same text), which the page's
// changes name it by.
struct StoreConnection {
    std::string id;
    json_t* conn = nullptr;  // owned
};
// Every connection line, in file order; false when the store cannot be read,
// errorText then saying so to the user: what lies at the path (a link, a
// folder, a file too large to read) and what becomes of it.
bool get_store_connections(std::vector<StoreConnection>& out, std::string* errorText = nullptr);
void cleanup_store_connections(std::vector<StoreConnection>& conns);

// The page's changes to the lines it was shown, as one change of the store: a
// JSON array of {"op": "remove", "line": id}, {"op": "change", "line": id,
// "conn": {...}} and {"op": "add", "conn": {...}}, "conn" an object with
// string "connName" and "baseUrl". A removed line goes; a changed one takes
// the page's members but keeps the others and its "preferredCert", which
// only the program changes; an added one goes at the end. Every other line
// stays byte for byte where it stood. A line named that the store no longer
// holds (another program changed or removed it) refuses the whole save, so
// nothing written elsewhere is lost. False, with errorText set, when nothing
// was changed. An oversize store is set aside whole (asideText as above).
bool save_connection_list(const char* changesJson, std::string* errorText = nullptr, std::string* asideText = nullptr);

// Longest wait of a change for the store's lock (ms): past it the change
// gives up as busy.
extern const int conn_store_lock_wait_ms;

// One change of the store as the window makes it.
struct ConnStoreChange {
    enum Kind {
        kList,           // save_connection_list: a = the changes (JSON)
        kLine,           // write_connection_to_store: a = firstEntry, b = connDetails
        kPreferredCert,  // update_connection_store_with_preferred_cert: a = connName, b = certName
        // a = a page's connection (JSON object) whose add was kept: the last
        // line holding what that add wrote goes (none left: nothing to do)
        kRemoveAdded,
    };
    Kind kind;
    std::string a, b;
    bool kept = false;
    std::string error;  // why it was not kept
    ConnStoreChange(Kind k, std::string first = std::string(), std::string second = std::string())
        : kind(k), a(std::move(first)), b(std::move(second)) {}
};
// Several changes as one change of the store, within one wait of at most
// waitMs for its lock (0: none beyond one try): each is made to the store as
// the ones before it left it (the lines a list names are those the page
// would be shown of that store); one that is refused, whatever its kind, is
// left out (its error set) and the others are made. True when every change
// was kept (so also for none).
bool apply_connection_store_changes(std::vector<ConnStoreChange>& changes, int waitMs,
                                    std::string* asideText = nullptr);

// What a refused save says when a line the page named is no longer in the store.
extern const char conn_store_changed_text[];
// What a change says when another program held the store's lock past the wait.
extern const char conn_store_busy_text[];

// The connection object a page's add of `pageConn` writes (a new reference;
// null when pageConn is not an object).
json_t* conn_store_added_connection(json_t* pageConn);
