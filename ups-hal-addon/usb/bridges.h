// The four serial-over-USB bridges: how each writes a command line and
// reads the UPS's answer.
#ifndef UPS_USB_BRIDGES_H
#define UPS_USB_BRIDGES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes a command line and reads its reply. Returns the count of reply
// bytes (above 0, the reply NUL-terminated), 0 when nothing came, or a
// negated errno value. reply may be the same storage as command.
typedef int (*exchange_fn)(const char *command, char *reply, size_t reply_size);

int exchange_cypress(const char *command, char *reply, size_t reply_size);
int exchange_phoenix(const char *command, char *reply, size_t reply_size);
int exchange_ippon(const char *command, char *reply, size_t reply_size);
int exchange_krauler(const char *command, char *reply, size_t reply_size);

// Endpoint the bridges answer on.
#define BRIDGE_INTERRUPT_ENDPOINT 0x81

#ifdef __cplusplus
}
#endif

#endif
