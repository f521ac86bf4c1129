// Chained hash table keyed by integers or strings (djb2).
#pragma once

class QSUtilMemPool;

// One entry, linked into its bucket chain by m_next; in pool mode a released item reuses m_next on
// the free list.
struct QSHashItem {
    // For int keys the key with its top bit cleared; for string keys the djb2 value with its top
    // bit set.
    int m_hash;
    // s is valid only when m_string is true, and then points to the table's own copy of the key.
    union {
        int i;
        char* s;
    } m_key;
    bool m_string;
    void* m_value;
    QSHashItem* m_next;
};

// djb2 over the bytes taken as signed characters, in 32-bit arithmetic.
int QSHashString(const char* key);

// Holds borrowed void* values; the table disposes of them only through the free callback, when one
// is set.
class QSHash {
public:
    typedef void (*FreeCallback)(void* value);

    explicit QSHash(QSUtilMemPool* pool = nullptr);
    virtual ~QSHash();
    QSHash(const QSHash&) = delete;
    QSHash& operator=(const QSHash&) = delete;

    void insert(int key, void* value);
    void insert(const char* key, void* value);
    void* insertUniq(int key, void* value);
    void* insertUniq(const char* key, void* value);
    void* get(int key) const;
    void* get(const char* key) const;
    QSHashItem* getItem(int key) const;
    QSHashItem* getItem(const char* key) const;
    void remove(int key);
    void remove(const char* key);
    void reset();

    QSHashItem* getFirst();
    QSHashItem* getNext(QSHashItem* item);
    int getValues(int count, void** values);
    static int getIntKey(QSHashItem* item) { return item ? item->m_key.i : -1; }
    static const char* getCharKey(QSHashItem* item) { return item && item->m_string ? item->m_key.s : nullptr; }
    static void* getValue(QSHashItem* item) { return item ? item->m_value : nullptr; }
    static void* updateValue(QSHashItem* item, void* value);
    static bool isKeyChar(QSHashItem* item) { return item && item->m_string; }

    int count() const { return m_count; }
    int buckets() const { return m_buckets; }
    // The callback receives each value removed by remove, reset, the destructor without a pool, or
    // an insertUniq replacement, after its item is unlinked.
    void setFreeCallback(FreeCallback cb) { m_freeCallback = cb; }

private:
    // Puts value in place of the item's; answers the old value unless the free callback took it.
    void* replaceValue(QSHashItem* item, void* value);
    QSHashItem* newItem();
    void releaseItem(QSHashItem* item);
    void grow();
    void insertItem(QSHashItem* item);
    QSHashItem* find(int hash, int bucket, bool isString, int ikey, const char* skey) const;
    void removeMatching(int hash, int bucket, bool isString, int ikey, const char* skey);

    QSUtilMemPool* m_pool;
    int m_count;
    int m_buckets;
    QSHashItem** m_items;
    QSHashItem* m_freed;
    // Bucket index last reached by getFirst or getNext.
    int m_index;
    FreeCallback m_freeCallback;
};
