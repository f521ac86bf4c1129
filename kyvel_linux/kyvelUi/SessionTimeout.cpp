/*
 * Asks the gateway for its maximum session time-out through a QSClient carrying the sign-in's
 * cookies, returning 0 when there is no URL or no usable answer.
 */
#include "kyvel_linux/kyvelUi/SessionTimeout.h"

#include "xplatform/qsclient/QSClient.h"

long querySessionTimeout(const char* baseUrl, const std::string& cookies) {
    if (!baseUrl || !*baseUrl) return 0;
    QSClient client(baseUrl, (uint32_t)0, false);
    client.setCookies(cookies.c_str());
    client.setUserAgent("QSClient; KyvelLinux");
    int secs = 0;
    // A false return or a reported time of zero or less both give 0, so a reply of -5 seconds
    // reads as a failed query.
    return client.getMaxSessionTimeout(secs) && secs > 0 ? secs : 0;
}
