#pragma once

// The Java runtime's launcher entry point, declared from the call this
// launcher makes. The three flags are booleans passed as 0 or 1.
extern "C" int JLI_Launch(int argc, char **argv, int jargc, const char *const *jargv, int appclassc,
                          const char *const *appclassv, const char *fullversion,
                          const char *dotversion, const char *pname, const char *lname,
                          int javaargs, int cpwildcard, int javaw, int ergo_class);
