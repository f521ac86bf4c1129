// Results and error classes shared by the incremental HTTP objects.
#pragma once

// Answers of every incremental step.
#define QSHTTP_COMPLETE 0
#define QSHTTP_IN_PROGRESS 1
#define QSHTTP_ERROR 2

// QSHTTPConnection::m_err.
#define QSHTTP_ERR_SYSTEM 1        // m_sys_err: errno (110 time-out; 0 proxy closed after 200)
#define QSHTTP_ERR_REQUESTER 2     // m_sys_err: the CONNECT requester's error number
#define QSHTTP_ERR_PROXY_AUTH 3    // credentials missing or refused
#define QSHTTP_ERR_PROXY_STATUS 4  // CONNECT answered with neither 200 nor 407
#define QSHTTP_ERR_SSL 5           // m_sys_err: the TLS layer's code

// QSHTTPRequester::m_err.
#define QSHTTP_REQ_ERR_SYSTEM 1      // m_sys_err: errno, 0 when memory ran out
#define QSHTTP_REQ_ERR_CONNECTION 2  // m_sys_err: the connection's number (11 waiting, 110 time-out)
#define QSHTTP_REQ_ERR_STATE 3       // wrong state, or no method or URI

// Text refused in request lines and headers: CR or LF would start a new line.
bool qshttp_has_crlf(const char* text);
// Host names: no control characters, spaces, CR or LF.
bool qshttp_valid_hostname(const char* name);
