// Process state: the account to run as, a chroot, going to the background.
#ifndef UPS_FRAME_PROCESS_H
#define UPS_FRAME_PROCESS_H

#include <pwd.h>

#ifdef __cplusplus
extern "C" {
#endif

// The account's entry; fatal when there is none.
struct passwd *lookup_user(const char *name);
// Switches groups and ids to the account when running as root; fatal when
// that fails.
void drop_to_user(struct passwd *pw);
void enter_chroot(const char *path);
void go_background(void);

#ifdef __cplusplus
}
#endif

#endif
