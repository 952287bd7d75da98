/*
 * Keeps the driver variables in one singly linked list with a head and a tail pointer.
 * Registration creates entries without a value, var_set fills them in, and the getters all go
 * through var_find. Entries own copies of their texts until var_free_all.
 */
#include "frame/driver_vars.h"

#include <stdlib.h>
#include <strings.h>

#include "frame/alloc.h"

driver_var *driver_vars = NULL;

namespace
{

driver_var *driver_vars_tail = NULL;

} // namespace

void var_register(int kind, const char *name, const char *desc)
{
    driver_var *var = static_cast<driver_var *>(calloc_or_die(1, sizeof *var));
    var->kind = kind;
    var->name = strdup_or_die(name);
    var->desc = strdup_or_die(desc ? desc : "");
    // An empty tail means an empty list, so the entry becomes the head.
    if (driver_vars_tail == NULL) {
        driver_vars = var;
    } else {
        driver_vars_tail->next = var;
    }
    driver_vars_tail = var;
}

driver_var *var_find(const char *name)
{
    for (driver_var *var = driver_vars; var != NULL; var = var->next) {
        // Names differing only in case count as equal, and the earliest registered match wins.
        if (strcasecmp(var->name, name) == 0) {
            return var;
        }
    }
    return NULL;
}

const char *var_get(const char *name)
{
    driver_var *var = var_find(name);
    return var ? var->value : NULL;
}

int var_test(const char *name)
{
    driver_var *var = var_find(name);
    return var ? var->found : 0;
}

int var_set(const char *name, const char *value)
{
    driver_var *var = var_find(name);
    if (var == NULL) {
        return -1;
    }
    // free accepts NULL, so a first assignment needs no special case.
    free(var->value);
    var->value = value ? strdup_or_die(value) : NULL;
    var->found = 1;
    return 0;
}

void var_free_all(void)
{
    driver_var *var = driver_vars;
    while (var != NULL) {
        // Read before the entry is freed, since var->next is gone afterwards.
        driver_var *next = var->next;
        free(var->name);
        free(var->value);
        free(var->desc);
        free(var);
        var = next;
    }
    driver_vars = NULL;
    driver_vars_tail = NULL;
}
