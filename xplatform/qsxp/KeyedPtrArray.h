// Growable array of element pointers kept sorted by a key read from each
// element. Equal keys keep insertion order (insert at the upper bound).
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

template <typename T, typename K>
class KeyedPtrArray {
public:
    typedef K (*KeyFn)(const T* element);
    static constexpr size_t kNotFound = (size_t)-1;
    enum { kGrowBy = 16 };

    explicit KeyedPtrArray(KeyFn comp) : m_comp(comp), m_elements(nullptr), m_count(0), m_capacity(0) {}
    ~KeyedPtrArray() { free(m_elements); }
    KeyedPtrArray(const KeyedPtrArray&) = delete;
    KeyedPtrArray& operator=(const KeyedPtrArray&) = delete;

    size_t count() const { return m_count; }
    T* at(size_t i) const { return m_elements[i]; }

    // Index of the first element whose key is greater than key.
    size_t upperBound(K key) const {
        size_t lo = 0, hi = m_count;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (key < m_comp(m_elements[mid]))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }

    // Index of the last element with this key, or kNotFound.
    size_t find(K key) const {
        size_t ub = upperBound(key);
        if (ub == 0 || m_comp(m_elements[ub - 1]) != key)
            return kNotFound;
        return ub - 1;
    }

    // Index of this very element (searched among the equal keys), or kNotFound.
    size_t findElement(const T* element) const {
        K key = m_comp(element);
        size_t i = find(key);
        if (i == kNotFound)
            return kNotFound;
        for (;;) {
            if (m_elements[i] == element)
                return i;
            if (i == 0 || m_comp(m_elements[i - 1]) != key)
                return kNotFound;
            --i;
        }
    }

    // False when the array cannot grow.
    bool insert(T* element) {
        if (m_count == m_capacity) {
            if (m_capacity > ((size_t)-1) / sizeof(T*) - kGrowBy)
                return false;
            size_t cap = m_capacity + kGrowBy;
            T** grown = static_cast<T**>(realloc(m_elements, cap * sizeof(T*)));
            if (!grown)
                return false;
            m_elements = grown;
            m_capacity = cap;
        }
        size_t pos = upperBound(m_comp(element));
        memmove(m_elements + pos + 1, m_elements + pos, (m_count - pos) * sizeof(T*));
        m_elements[pos] = element;
        ++m_count;
        return true;
    }

    void remove(size_t i) {
        if (i >= m_count)
            return;
        memmove(m_elements + i, m_elements + i + 1, (m_count - i - 1) * sizeof(T*));
        --m_count;
    }

    void clear() {
        free(m_elements);
        m_elements = nullptr;
        m_count = m_capacity = 0;
    }

    KeyFn m_comp;
    T** m_elements;
    size_t m_count;
    size_t m_capacity;
};
