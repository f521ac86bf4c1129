// Text that holds a secret (a private key's PEM text): wiped before its memory
// is released, never copied implicitly.
#pragma once

#include <openssl/crypto.h>
#include <string.h>

#include <string>
#include <vector>

class SecureText {
public:
    SecureText() = default;
    ~SecureText() { clear(); }
    SecureText(const SecureText&) = delete;
    SecureText& operator=(const SecureText&) = delete;

    void append(const char* p, size_t n) {
        if (m_buf.size() + n + 1 > m_buf.capacity()) {
            // Grow by hand so no unwiped copy is left behind.
            std::vector<char> bigger;
            bigger.reserve((m_buf.size() + n + 1) * 2);
            bigger.assign(m_buf.begin(), m_buf.end());
            wipe();
            m_buf.swap(bigger);
        }
        m_buf.insert(m_buf.end(), p, p + n);
    }
    void append(const SecureText& other) { append(other.data(), other.size()); }
    // A terminated copy of the text stays inside the buffer.
    const char* c_str() {
        append("", 1);
        m_buf.pop_back();
        return m_buf.data();
    }
    const char* data() const { return m_buf.data(); }
    size_t size() const { return m_buf.size(); }
    bool empty() const { return m_buf.empty(); }
    void clear() {
        wipe();
        m_buf.clear();
    }

private:
    void wipe() {
        if (m_buf.capacity()) OPENSSL_cleanse(m_buf.data(), m_buf.capacity());
    }
    std::vector<char> m_buf;
};
