/*
 * Holds the product name, type and config file path for the client, and exposes section/name reads
 * and writes that all return 0 without touching their destinations or storing anything. The
 * install and data paths start empty, and nothing here sets them.
 */
#include "xplatform/qsclient/QSClientConfig.h"

#include <stdio.h>

QSClientConfig::QSClientConfig() : m_type(0) {}

QSClientConfig::QSClientConfig(const char* product, int type) : m_type(type) {
    if (product) m_product = product;
}

QSClientConfig::QSClientConfig(const char* file) : m_type(0) {
    if (file) m_configfile = file;
}

int QSClientConfig::setFile(const char* file) {
    m_configfile = file;  // null empties it
    return 0;
}

int QSClientConfig::getValue(const char*, const char*, char*, int*) { return 0; }
int QSClientConfig::getValue(const char*, const char*, int*) { return 0; }

int QSClientConfig::getValue(const char* section, const char* name, uint32_t* value) {
    int v = 0;
    // Delegates to the int overload, which reads nothing, so value is left as the caller passed
    // it.
    getValue(section, name, &v);
    (void)value;
    return 0;
}

int QSClientConfig::getValue(const char*, const char*, QSStr&) { return 0; }
int QSClientConfig::getValues(const char*, QSList*) { return 0; }
int QSClientConfig::setValue(const char*, const char*, const char*) { return 0; }

int QSClientConfig::setValue(const char* section, const char* name, int value) {
    char buf[64];
    // 64 bytes hold any int in decimal; the text then goes through the string overload.
    snprintf(buf, sizeof(buf), "%d", value);
    return setValue(section, name, buf);
}
