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

// Queries the krauler bridge answers from its string descriptors, each with
// the character that replaces the first character of the answer.
struct krauler_query {
    const char *command;
    int string_index;
    char reply_start;
};
// Ended by a row whose command is NULL.
extern const struct krauler_query krauler_queries[];

// Endpoint the bridges answer on.
#define BRIDGE_INTERRUPT_ENDPOINT 0x81

#ifdef __cplusplus
}
#endif

#endif
