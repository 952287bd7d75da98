// Lets the compiler check the arguments of printf-style functions.
#ifndef UPS_FRAME_PRINTF_CHECK_H
#define UPS_FRAME_PRINTF_CHECK_H

#define UPS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

#endif
