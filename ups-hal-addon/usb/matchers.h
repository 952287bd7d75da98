// Device matchers: an exact one that recognises a known device again, and
// one built from six regular expressions.
#ifndef UPS_USB_MATCHERS_H
#define UPS_USB_MATCHERS_H

#include <regex.h>

#include "usb/usb_access.h"

#ifdef __cplusplus
extern "C" {
#endif

// Order of the patterns given to USBNewRegexMatcher.
enum usb_pattern_slot {
    USB_PATTERN_VENDOR_ID,
    USB_PATTERN_PRODUCT_ID,
    USB_PATTERN_VENDOR,
    USB_PATTERN_PRODUCT,
    USB_PATTERN_SERIAL,
    USB_PATTERN_BUS,
    USB_PATTERN_COUNT
};

// 0, or -1 when memory is exhausted. The new matcher has no next link.
int USBNewExactMatcher(usb_matcher **matcher, const usb_device_info *device);
// 0; -1 when memory is exhausted; k (1..6) when the k-th pattern does not
// compile. Absent patterns (NULL) accept anything.
int USBNewRegexMatcher(usb_matcher **matcher, const char *const patterns[USB_PATTERN_COUNT],
                       int flags);
void free_exact_matcher(usb_matcher *matcher);
void free_regex_matcher(usb_matcher *matcher);

// 1 when the pattern (none accepts) matches the whole text once leading
// and trailing spaces, tabs and LFs are removed; an absent text is empty.
int match_pattern(const regex_t *pattern, const char *text);
// Both absent 0, only a absent -1, only b absent 1, else strcmp.
int compare_text(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
