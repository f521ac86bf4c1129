// Client configuration holder with a value-store interface that keeps nothing.
#pragma once

#include <stdint.h>

#include "xplatform/qsxp/QSStr.h"

class QSList;

class QSClientConfig {
public:
    QSClientConfig();
    QSClientConfig(const char* product, int type);
    explicit QSClientConfig(const char* file);

    int setFile(const char* file);
    const char* getInstallPath() const { return m_installpath.c_str(); }
    const char* getDataPath() const { return m_datapath.c_str(); }
    const char* getProduct() const { return m_product.c_str(); }
    const char* getFile() const { return m_configfile.c_str(); }
    int getType() const { return m_type; }

    // Reads report success and leave the destination as it was.
    int getValue(const char* section, const char* name, char* buf, int* size);
    int getValue(const char* section, const char* name, int* value);
    int getValue(const char* section, const char* name, uint32_t* value);
    int getValue(const char* section, const char* name, QSStr& value);
    int getValues(const char* section, QSList* list);
    // Writes report success and store nothing.
    int setValue(const char* section, const char* name, const char* value);
    int setValue(const char* section, const char* name, int value);

private:
    int m_type;
    QSStr m_installpath;
    QSStr m_product;
    QSStr m_configfile;
    QSStr m_datapath;
    QSStr m_configfilepath;
    QSStr m_locale;
};
