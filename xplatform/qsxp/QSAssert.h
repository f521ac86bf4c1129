// Programming errors: an assertion with the source file and line, in every build.
#pragma once

void QSAssertFail(const char* expr, const char* file, int line) __attribute__((noreturn));

#define QS_ASSERT(expr) ((expr) ? (void)0 : QSAssertFail(#expr, __FILE__, __LINE__))
