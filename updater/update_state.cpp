#include "update_state.h"

const char *g_updateDir = "";
char g_applyToDir[kPathSize];
bool g_backgroundUpdate = false;
bool g_replaceRequest = false;
bool g_updateSucceeded = false;
