// Codes and helpers of the library's sign-out and log upload.
#pragma once

#include <stddef.h>

enum {
    kZruiUploadNoHost = -801,
    kZruiUploadNotPermitted = -802,
    kZruiUploadLimitFailed = -803,
    kZruiUploadNoZip = -804,
    kZruiUploadTooLarge = -805,
    kZruiUploadStartFailed = -806,
    kZruiUploadSendFailed = -807,
    kZruiUploadNoQsid = -808
};

// "QSID=<value>; path=/; secure" from a cookie text; false without QSID.
bool zrui_upload_cookie(const char* cookies, char* out, size_t size);
// Fixed places; tests point them elsewhere.
extern const char* g_zrui_version_file;
extern const char* g_zrui_zip_program;
