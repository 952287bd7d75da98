/*
 * Builds usb_matcher nodes, each pairing a match function with a heap block that only that
 * function interprets. The constructors allocate both, fill the block and write the node to the
 * caller's pointer as the last step, so a failure leaves that pointer untouched and nothing
 * allocated. The caller links nodes through next. Each free function releases one node and its
 * block without following next, and must be given a node from its own constructor.
 */
#include "usb/matchers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frame/alloc.h"

namespace
{

// Owns strdup copies of the texts, so later changes to the device record do not alter what is
// compared. NULL stands for a text the device did not have.
struct exact_data {
    uint16_t vendor_id;
    uint16_t product_id;
    char *vendor;
    char *product;
    char *serial;
};

struct regex_data {
    regex_t *slots[USB_PATTERN_COUNT];
};

// strdup that keeps NULL; false when memory ran out.
bool copy_text(char **out, const char *text)
{
    *out = NULL;
    // An absent text counts as success; only a failed strdup returns false.
    if (text == NULL) {
        return true;
    }
    *out = strdup(text);
    return *out != NULL;
}

// Also accepts a partly filled block: calloc left the unset texts NULL, which free ignores.
void free_exact_data(exact_data *data)
{
    if (data == NULL) {
        return;
    }
    free(data->vendor);
    free(data->product);
    free(data->serial);
    free(data);
}

void free_regex_data(regex_data *data)
{
    if (data == NULL) {
        return;
    }
    for (regex_t *slot : data->slots) {
        // A slot is filled only after regcomp succeeded, so regfree never sees an uncompiled
        // expression.
        if (slot != NULL) {
            regfree(slot);
            free(slot);
        }
    }
    free(data);
}

const char TRIM_SET[] = " \t\n";

// 1 when IDs and the vendor, product and serial texts are equal; the bus
// is not compared, so a device moved to another port is taken again.
int match_exact(usb_device_info *device, void *data)
{
    const exact_data *want = static_cast<const exact_data *>(data);
    return device->vendor_id == want->vendor_id && device->product_id == want->product_id &&
           compare_text(device->vendor, want->vendor) == 0 &&
           compare_text(device->product, want->product) == 0 &&
           compare_text(device->serial, want->serial) == 0;
}

// Tests the fields in slot order; the first result other than accept
// decides.
int match_patterns(usb_device_info *device, void *data)
{
    const regex_data *patterns = static_cast<const regex_data *>(data);
    char vendor_id[8], product_id[8];
    // IDs become four lower-case digits with leading zeros: 0x665 gives "0665", so the pattern
    // "665" does not match it.
    snprintf(vendor_id, sizeof vendor_id, "%04x", device->vendor_id);
    snprintf(product_id, sizeof product_id, "%04x", device->product_id);
    // Must keep the order of usb_pattern_slot, because slot i is tested against field i.
    const char *fields[USB_PATTERN_COUNT] = {vendor_id,       product_id,     device->vendor,
                                             device->product, device->serial, device->bus};
    for (int i = 0; i < USB_PATTERN_COUNT; i++) {
        int ret = match_pattern(patterns->slots[i], fields[i]);
        if (ret != USB_MATCH_ACCEPT) {
            return ret;
        }
    }
    return USB_MATCH_ACCEPT;
}

} // namespace

int compare_text(const char *a, const char *b)
{
    if (a == NULL && b == NULL) {
        return 0;
    }
    if (a == NULL) {
        return -1;
    }
    if (b == NULL) {
        return 1;
    }
    return strcmp(a, b);
}

int match_pattern(const regex_t *pattern, const char *text)
{
    if (pattern == NULL) {
        return 1;
    }
    if (text == NULL) {
        text = "";
    }
    text += strspn(text, TRIM_SET);
    size_t len = strlen(text);
    while (len > 0 && strchr(TRIM_SET, text[len - 1]) != NULL) {
        len--;
    }
    // regexec needs a terminated string and the caller's text is const, so the trimmed part is
    // copied.
    char *trimmed = static_cast<char *>(alloc_or_die(len + 1));
    memcpy(trimmed, text, len);
    trimmed[len] = '\0';
    regmatch_t match;
    int ret = regexec(pattern, trimmed, 1, &match, 0);
    free(trimmed);
    if (ret != 0) {
        return 0;
    }
    // A match of only part of the text is refused: "abc" on "abcd" spans 0 to 3 while len is 4.
    // This needs the offsets, so patterns must not be compiled with REG_NOSUB.
    return match.rm_so == 0 && static_cast<size_t>(match.rm_eo) == len;
}

int USBNewExactMatcher(usb_matcher **matcher, const usb_device_info *device)
{
    usb_matcher *m = static_cast<usb_matcher *>(calloc(1, sizeof *m));
    exact_data *data = static_cast<exact_data *>(calloc(1, sizeof *data));
    if (m == NULL || data == NULL) {
        free(m);
        free(data);
        return -1;
    }
    data->vendor_id = device->vendor_id;
    data->product_id = device->product_id;
    // Stops at the first failed copy; the texts after it are still NULL from calloc.
    if (!copy_text(&data->vendor, device->vendor) || !copy_text(&data->product, device->product) ||
        !copy_text(&data->serial, device->serial)) {
        free_exact_data(data);
        free(m);
        return -1;
    }
    m->match = match_exact;
    m->data = data;
    m->next = NULL;
    *matcher = m;
    return 0;
}

int USBNewRegexMatcher(usb_matcher **matcher, const char *const patterns[USB_PATTERN_COUNT],
                       int flags)
{
    usb_matcher *m = static_cast<usb_matcher *>(calloc(1, sizeof *m));
    regex_data *data = static_cast<regex_data *>(calloc(1, sizeof *data));
    if (m == NULL || data == NULL) {
        free(m);
        free(data);
        return -1;
    }
    for (int i = 0; i < USB_PATTERN_COUNT; i++) {
        if (patterns[i] == NULL) {
            continue;
        }
        regex_t *compiled = static_cast<regex_t *>(calloc(1, sizeof *compiled));
        if (compiled == NULL) {
            free_regex_data(data);
            free(m);
            return -1;
        }
        if (regcomp(compiled, patterns[i], flags) != 0) {
            // Plain free, since a failed regcomp leaves nothing for regfree. The expression is not
            // in a slot yet, so free_regex_data releases just the earlier ones.
            free(compiled);
            free_regex_data(data);
            free(m);
            // Counted from 1 to keep 0 for success: a bad product ID pattern, index 1, returns 2.
            return i + 1;
        }
        data->slots[i] = compiled;
    }
    m->match = match_patterns;
    m->data = data;
    m->next = NULL;
    *matcher = m;
    return 0;
}

void free_exact_matcher(usb_matcher *matcher)
{
    if (matcher == NULL) {
        return;
    }
    free_exact_data(static_cast<exact_data *>(matcher->data));
    free(matcher);
}

void free_regex_matcher(usb_matcher *matcher)
{
    if (matcher == NULL) {
        return;
    }
    free_regex_data(static_cast<regex_data *>(matcher->data));
    free(matcher);
}
