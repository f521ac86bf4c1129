/*
 * Doubly linked list of void* values whose nodes come from a memory pool, which the list creates
 * and owns when none is given. Removed nodes go onto a free list and are reused by later inserts,
 * so node memory only goes back when the pool does. A free callback, if set, receives each value
 * as its node is removed, including during reset and destruction.
 */
#include "xplatform/qsxp/QSList.h"

#include "xplatform/qsxp/QSUtilMemPool.h"

QSList::QSList(QSUtilMemPool* pool)
    : m_pool(pool),
      m_bFreePool(false),
      m_count(0),
      m_freed(nullptr),
      m_head(nullptr),
      m_tail(nullptr),
      m_freeCallback(nullptr) {
    if (!m_pool) {
        m_pool = new QSUtilMemPool;
        m_bFreePool = true;
    }
}

QSList::~QSList() {
    // Without a callback the values are never visited; the nodes just stay in the pool.
    if (m_freeCallback) reset();
    if (m_bFreePool) delete m_pool;
}

QSListItem* QSList::newItem(void* value) {
    QSListItem* item = m_freed;
    if (item) {
        m_freed = item->m_next;
    } else {
        item = static_cast<QSListItem*>(m_pool->allocate(int(sizeof(QSListItem))));
        if (!item) return nullptr;
    }
    item->m_value = value;
    item->m_next = nullptr;
    item->m_prev = nullptr;
    return item;
}

QSListItem* QSList::insertTail(void* value) {
    QSListItem* item = newItem(value);
    if (!item) return nullptr;
    item->m_prev = m_tail;
    if (m_tail)
        m_tail->m_next = item;
    else
        m_head = item;
    m_tail = item;
    ++m_count;
    return item;
}

QSListItem* QSList::insertHead(void* value) {
    QSListItem* item = newItem(value);
    if (!item) return nullptr;
    item->m_next = m_head;
    if (m_head)
        m_head->m_prev = item;
    else
        m_tail = item;
    m_head = item;
    ++m_count;
    return item;
}

bool QSList::insertAt(int pos, void* value) {
    if (pos < 0 || pos > m_count) return false;
    if (pos == 0) return insertHead(value) != nullptr;
    if (pos == m_count) return insertTail(value) != nullptr;
    QSListItem* at = m_head;
    // Walks pos steps from the head; e.g. in A, B, C, pos 1 stops at B and the new node goes
    // between A and B, whose m_prev is never null since pos is at least 1 here.
    for (int i = 0; i < pos; ++i) at = at->m_next;
    QSListItem* item = newItem(value);
    if (!item) return false;
    item->m_next = at;
    item->m_prev = at->m_prev;
    at->m_prev->m_next = item;
    at->m_prev = item;
    ++m_count;
    return true;
}

// The item must belong to this list; it is recycled at once, so the caller must not use it
// afterwards.
void QSList::remove(QSListItem* item) {
    if (!item) return;
    if (item->m_prev)
        item->m_prev->m_next = item->m_next;
    else
        m_head = item->m_next;
    if (item->m_next)
        item->m_next->m_prev = item->m_prev;
    else
        m_tail = item->m_prev;
    --m_count;
    void* value = item->m_value;
    item->m_value = nullptr;
    item->m_prev = nullptr;
    item->m_next = m_freed;
    m_freed = item;
    // Last, so that a callback which touches the list sees it consistent.
    if (m_freeCallback) m_freeCallback(value);
}

void QSList::reset() {
    while (m_head) remove(m_head);
}
