// The driver variable table: registered names with their optional values.
#ifndef UPS_FRAME_DRIVER_VARS_H
#define UPS_FRAME_DRIVER_VARS_H

#ifdef __cplusplus
extern "C" {
#endif

#define VARKIND_FLAG 1
#define VARKIND_VALUE 2

struct driver_var {
    int kind;
    char *name;
    char *value;
    char *desc;
    int found;
    struct driver_var *next;
};
typedef struct driver_var driver_var;

// Head of the variable list, in registration order.
extern driver_var *driver_vars;

void var_register(int kind, const char *name, const char *desc);
// Value of the first entry whose name matches without regard to case.
const char *var_get(const char *name);
// found field of the first matching entry; 0 when there is none.
int var_test(const char *name);
// First matching entry or none.
driver_var *var_find(const char *name);
// Gives the first matching entry a value (a copy; none for a bare flag) and
// marks it found. Returns 0, or -1 when no entry has that name.
int var_set(const char *name, const char *value);
// Frees every entry with its texts.
void var_free_all(void);

#ifdef __cplusplus
}
#endif

#endif
