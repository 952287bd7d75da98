// Protocol detection and the initial information at start, then one status
// poll per timer tick with counting of consecutive failures.
#ifndef UPS_DRIVER_LIFECYCLE_H
#define UPS_DRIVER_LIFECYCLE_H

#ifdef __cplusplus
extern "C" {
#endif

// Consecutive failed status polls.
extern int comm_failures;
// Row of protocol_table in use.
extern int protocol_index;

void driver_init_info(void);
void driver_update_info(void);

#ifdef __cplusplus
}
#endif

#endif
