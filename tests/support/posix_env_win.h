// setenv/unsetenv, which the tests use to steer the program through its environment, for the Windows build of the
// tests (force-included there by zf_test; the program itself reads the environment through platform/env.h).
#pragma once
#ifdef _WIN32
#include <process.h>
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value);  // also sets the process environment that GetEnvironmentVariableW reads
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }  // an empty value removes the variable
#endif
