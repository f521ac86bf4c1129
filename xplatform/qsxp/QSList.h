// Doubly linked list of untyped values; nodes come from a pool.
#pragma once

// Declares a doubly linked list whose items carry an untyped value with next and previous links,
// and whose list keeps head, tail, a count and an optional callback for releasing values. Copying
// is disabled.
class QSUtilMemPool;

struct QSListItem {
    void* m_value;
    QSListItem* m_next;
    QSListItem* m_prev;
};

class QSList {
public:
    typedef void (*FreeCallback)(void* value);

    explicit QSList(QSUtilMemPool* pool = nullptr);
    virtual ~QSList();
    QSList(const QSList&) = delete;
    QSList& operator=(const QSList&) = delete;

    QSListItem* insertTail(void* value);
    QSListItem* insertHead(void* value);
    bool insertAt(int pos, void* value);
    void remove(QSListItem* item);
    void reset();

    QSListItem* getHead() const { return m_head; }
    QSListItem* getTail() const { return m_tail; }
    // The navigation and value accessors accept a null item and answer null, so a walk can stop
    // when getNext answers null without a separate check.
    QSListItem* getNext(QSListItem* item) const { return item ? item->m_next : nullptr; }
    QSListItem* getPrev(QSListItem* item) const { return item ? item->m_prev : nullptr; }
    void* getValue(QSListItem* item) const { return item ? item->m_value : nullptr; }
    int count() const { return m_count; }
    void setFreeCallback(FreeCallback cb) { m_freeCallback = cb; }

private:
    QSListItem* newItem(void* value);

    QSUtilMemPool* m_pool;
    bool m_bFreePool;
    int m_count;
    QSListItem* m_freed;
    QSListItem* m_head;
    QSListItem* m_tail;
    FreeCallback m_freeCallback;
};
