// The program's answer when a proxy asks for credentials during a sign-in:
// none (a program that links the plug-in client may define its own).
#include <stdio.h>

#include "xplatform/qsxp/QSStr.h"

bool zr_get_proxy_info(QSStr& host, QSStr& port, QSStr& user, QSStr& password, int& error) {
    (void)host;
    (void)port;
    (void)user;
    (void)password;
    (void)error;
    fprintf(stderr, "Incomplete proxy information. Proxy username and password may be required\n");
    return false;
}
