// The Q1 protocol variants and the three query routines that read, check and
// publish the status, rating and vendor replies.
#ifndef UPS_DRIVER_PROTOCOL_H
#define UPS_DRIVER_PROTOCOL_H

#ifdef __cplusplus
extern "C" {
#endif

struct protocol_entry {
    const char *name;
    const char *status_query;
    const char *rating_query;
    const char *vendor_query;
};
typedef struct protocol_entry protocol_entry;

// In the order they are tried, ended by a row whose name is NULL.
extern const protocol_entry protocol_table[];

#define Q1_REPLY_SIZE 512

// Each returns 0 when the reply was parsed and published, -1 otherwise.
int torvi_status(const char *query);
int torvi_rating(const char *query);
int torvi_vendor(const char *query);

// Forgets the input and output voltages of earlier replies (for a driver
// started again in one process).
void protocol_reset(void);

#ifdef __cplusplus
}
#endif

#endif
