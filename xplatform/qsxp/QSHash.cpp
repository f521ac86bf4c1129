/*
 * Chained hash table whose buckets are singly linked lists with the newest item at the head, so
 * duplicate keys are allowed and lookups, replacement and removal act on the newest match. Int and
 * string items share the table and are kept apart by the top bit of the stored hash. The table
 * grows fourfold as the count nears the bucket count. With a pool, memory comes from the pool and
 * released items are recycled; without one, everything is malloc'd and freed singly. The optional
 * free callback gets each value as it leaves the table.
 */
#include "xplatform/qsxp/QSHash.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "xplatform/qsxp/QSUtilMemPool.h"

namespace {
const int kInitialBuckets = 16;
// Beyond this the table stops growing; chains just get longer.
const int kMaxBuckets = 1 << 24;

// Clearing the top bit keeps int hashes non-negative and apart from string hashes, which insert
// gives a set top bit; for example key -5 becomes 0x7FFFFFFB, bucket 11 of 16.
inline int intHash(int key) { return key & 0x7fffffff; }
}  // namespace

int QSHashString(const char* key) {
    // Example: "a" gives 5381 * 33 + 97 = 177670; a byte such as 0xFF adds -1.
    uint32_t h = 5381;
    if (key) {
        for (const signed char* p = reinterpret_cast<const signed char*>(key); *p; ++p)
            h = h * 33 + uint32_t(int32_t(*p));
    }
    return int32_t(h);
}

QSHash::QSHash(QSUtilMemPool* pool)
    : m_pool(pool),
      m_count(0),
      m_buckets(kInitialBuckets),
      m_items(nullptr),
      m_freed(nullptr),
      m_index(0),
      m_freeCallback(nullptr) {
    size_t bytes = sizeof(QSHashItem*) * size_t(m_buckets);
    // If the bucket array cannot be allocated, m_items stays null and every insert, lookup and
    // removal quietly does nothing.
    if (m_pool) {
        m_items = static_cast<QSHashItem**>(m_pool->allocate(int(bytes)));
        if (m_items) memset(m_items, 0, bytes);
    } else {
        m_items = static_cast<QSHashItem**>(calloc(size_t(m_buckets), sizeof(QSHashItem*)));
    }
}

QSHash::~QSHash() {
    if (m_pool) return;  // the pool owns every item and key
    reset();
    free(m_items);
}

QSHashItem* QSHash::newItem() {
    // Only pool mode ever puts items on m_freed (see releaseItem), so malloc mode always allocates
    // fresh.
    QSHashItem* item = m_freed;
    if (item) {
        m_freed = item->m_next;
    } else if (m_pool) {
        item = static_cast<QSHashItem*>(m_pool->allocate(int(sizeof(QSHashItem))));
    } else {
        item = static_cast<QSHashItem*>(malloc(sizeof(QSHashItem)));
    }
    if (item) memset(item, 0, sizeof(*item));
    return item;
}

void QSHash::releaseItem(QSHashItem* item) {
    // Without a pool the key was strdup'd by insert and is freed here; a pool key stays in the
    // pool.
    if (item->m_string && !m_pool) free(item->m_key.s);
    item->m_key.s = nullptr;
    item->m_value = nullptr;
    if (m_pool) {
        item->m_next = m_freed;
        m_freed = item;
    } else {
        free(item);
    }
}

void QSHash::grow() {
    if (m_buckets >= kMaxBuckets) return;
    // With 16 buckets the check in insert first passes at 12 items (12 / 4 = 3 = 16 / 4 - 1),
    // giving 64 buckets; the next growth comes at 60 items. A failed allocation keeps the old
    // table.
    int n = m_buckets * 4;
    size_t bytes = sizeof(QSHashItem*) * size_t(n);
    QSHashItem** items;
    if (m_pool) {
        items = static_cast<QSHashItem**>(m_pool->allocate(int(bytes)));
        if (items) memset(items, 0, bytes);
    } else {
        items = static_cast<QSHashItem**>(calloc(size_t(n), sizeof(QSHashItem*)));
    }
    if (!items) return;
    // Every item of old bucket b lands in one of b, b + old, b + 2 old, b + 3 old; appending
    // keeps each chain in insertion order, so the newest item of a key still comes first.
    for (int b = 0; b < m_buckets; ++b) {
        QSHashItem* tails[4] = {nullptr, nullptr, nullptr, nullptr};
        QSHashItem* it = m_items[b];
        while (it) {
            QSHashItem* next = it->m_next;
            int nb = it->m_hash & 0x3fffffff & (n - 1);
            if (!it->m_string) nb = it->m_hash & (n - 1);
            // nb keeps the old bucket's low bits, so nb / m_buckets is 0 to 3 and picks one of
            // four new chains; e.g. from 16 to 64 buckets, a hash ending in 0x26 moves from bucket
            // 6 to 38, slot 2.
            int slot = nb / m_buckets;
            it->m_next = nullptr;
            if (tails[slot])
                tails[slot]->m_next = it;
            else
                items[nb] = it;
            tails[slot] = it;
            it = next;
        }
    }
    if (!m_pool) free(m_items);
    m_items = items;
    m_buckets = n;
}

void QSHash::insertItem(QSHashItem* item) {
    int b = item->m_string ? (item->m_hash & 0x3fffffff & (m_buckets - 1)) : (item->m_hash & (m_buckets - 1));
    item->m_next = m_items[b];
    m_items[b] = item;
    ++m_count;
}

// Does not look for an existing key: a second insert adds a duplicate that hides the first until
// it is removed. An allocation failure drops the value silently.
void QSHash::insert(int key, void* value) {
    if (!m_items) return;
    if (m_count / 4 >= m_buckets / 4 - 1) grow();
    QSHashItem* item = newItem();
    if (!item) return;
    item->m_hash = intHash(key);
    item->m_key.i = key;
    item->m_string = false;
    item->m_value = value;
    insertItem(item);
}

void QSHash::insert(const char* key, void* value) {
    if (!m_items || !key) return;
    if (m_count / 4 >= m_buckets / 4 - 1) grow();
    // The key is copied, so callers may reuse their string after insert; a failed copy drops the
    // insert.
    char* copy = m_pool ? m_pool->strdup(key) : ::strdup(key);
    if (!copy) return;
    QSHashItem* item = newItem();
    if (!item) {
        if (!m_pool) free(copy);
        return;
    }
    item->m_hash = int(uint32_t(QSHashString(key)) | 0x80000000u);
    item->m_key.s = copy;
    item->m_string = true;
    item->m_value = value;
    insertItem(item);
}

QSHashItem* QSHash::find(int hash, int bucket, bool isString, int ikey, const char* skey) const {
    if (!m_items) return nullptr;
    for (QSHashItem* it = m_items[bucket]; it; it = it->m_next) {
        if (it->m_hash != hash || it->m_string != isString) continue;
        if (isString ? strcmp(it->m_key.s, skey) == 0 : it->m_key.i == ikey) return it;
    }
    return nullptr;
}

void QSHash::removeMatching(int hash, int bucket, bool isString, int ikey, const char* skey) {
    if (!m_items) return;
    QSHashItem** link = &m_items[bucket];
    for (QSHashItem* it = *link; it; link = &it->m_next, it = *link) {
        if (it->m_hash != hash || it->m_string != isString) continue;
        if (isString ? strcmp(it->m_key.s, skey) != 0 : it->m_key.i != ikey) continue;
        *link = it->m_next;
        --m_count;
        void* value = it->m_value;
        // The item is released before the callback runs, so the callback sees the table without
        // it; only the newest match goes, so an older duplicate becomes visible again.
        releaseItem(it);
        if (m_freeCallback) m_freeCallback(value);
        return;
    }
}

QSHashItem* QSHash::getItem(int key) const {
    int h = intHash(key);
    return find(h, h & (m_buckets - 1), false, key, nullptr);
}

QSHashItem* QSHash::getItem(const char* key) const {
    if (!key) return nullptr;
    uint32_t h = uint32_t(QSHashString(key));
    return find(int(h | 0x80000000u), int(h & 0x3fffffff & uint32_t(m_buckets - 1)), true, 0, key);
}

void* QSHash::get(int key) const { return getValue(getItem(key)); }
void* QSHash::get(const char* key) const { return getValue(getItem(key)); }

void QSHash::remove(int key) {
    int h = intHash(key);
    removeMatching(h, h & (m_buckets - 1), false, key, nullptr);
}

void QSHash::remove(const char* key) {
    if (!key) return;
    uint32_t h = uint32_t(QSHashString(key));
    removeMatching(int(h | 0x80000000u), int(h & 0x3fffffff & uint32_t(m_buckets - 1)), true, 0, key);
}

void* QSHash::replaceValue(QSHashItem* item, void* value) {
    void* old = item->m_value;
    item->m_value = value;
    if (m_freeCallback && old) {
        // The same value stored again must not be freed while the table still holds it.
        if (old != value) m_freeCallback(old);
        // With a callback the old value has been handed over (or is the same pointer, still
        // stored), so nullptr tells the caller it owns nothing.
        return nullptr;
    }
    return old;
}

void* QSHash::insertUniq(int key, void* value) {
    // Replaces the value of the newest item with this key instead of adding one; the return value
    // follows replaceValue.
    if (QSHashItem* item = getItem(key)) return replaceValue(item, value);
    insert(key, value);
    return nullptr;
}

void* QSHash::insertUniq(const char* key, void* value) {
    if (QSHashItem* item = getItem(key)) return replaceValue(item, value);
    insert(key, value);
    return nullptr;
}

void QSHash::reset() {
    if (!m_items) return;
    for (int b = 0; b < m_buckets; ++b) {
        // Unlink before the callback, which may look at the table.
        while (QSHashItem* it = m_items[b]) {
            m_items[b] = it->m_next;
            --m_count;
            void* value = it->m_value;
            releaseItem(it);
            if (m_freeCallback) m_freeCallback(value);
        }
    }
    m_index = 0;
}

QSHashItem* QSHash::getFirst() {
    if (!m_items) return nullptr;
    for (m_index = 0; m_index < m_buckets; ++m_index)
        if (m_items[m_index]) return m_items[m_index];
    return nullptr;
}

QSHashItem* QSHash::getNext(QSHashItem* item) {
    if (!item || !m_items) return nullptr;
    // The current bucket is worked out again from the stored hash, so the item must still be
    // linked in the table.
    if (item->m_next) return item->m_next;
    int b = item->m_string ? (item->m_hash & 0x3fffffff & (m_buckets - 1)) : (item->m_hash & (m_buckets - 1));
    for (m_index = b + 1; m_index < m_buckets; ++m_index)
        if (m_items[m_index]) return m_items[m_index];
    return nullptr;
}

int QSHash::getValues(int count, void** values) {
    int n = 0;
    for (QSHashItem* it = getFirst(); it && n < count; it = getNext(it)) values[n++] = it->m_value;
    return n;
}

// Unlike replaceValue, never calls the free callback: the old value goes back to the caller, and a
// null item gives nullptr.
void* QSHash::updateValue(QSHashItem* item, void* value) {
    if (!item) return nullptr;
    void* old = item->m_value;
    item->m_value = value;
    return old;
}
