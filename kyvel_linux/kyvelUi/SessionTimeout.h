#pragma once

#include <string>

// The gateway's maximum session time-out for this sign-in URL, in seconds;
// 0 when the query fails.
long querySessionTimeout(const char* baseUrl, const std::string& cookies);
