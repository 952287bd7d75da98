#include "usb/bridges.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include "frame/log.h"
#include "usb/transport.h"

namespace
{

// Queries the krauler bridge answers from its string descriptors, each with
// the character that replaces the first character of the answer.
struct krauler_query {
    const char *command;
    int string_index;
    char reply_start;
};

// clang-format off
const krauler_query krauler_queries[] = {
    {"Q1\r", 3, '('},
    {"F\r", 13, '#'},
    {"I\r", 12, '#'},
    {"T\r", 4, '\r'},
    {"TL\r", 5, '\r'},
    {"Q\r", 7, '\r'},
    {"C\r", 11, '\r'},
    {"CT\r", 11, '\r'},
    {NULL, 0, 0},
};
// clang-format on

const int HID_SET_REPORT_TYPE = USB_ENDPOINT_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE; // 0x21
const int HID_SET_REPORT = 0x09;
const int CHUNK = 8;
const int READ_TIMEOUT_MS = 1000;
const char KRAULER_NO_ACK[] = "UPS No Ack";
const int KRAULER_ATTEMPTS = 10;

// A bridge that takes commands in control transfers. The two texts are
// logged for a transfer result of 0 and of -ETIMEDOUT; NULL means the
// library's error text.
struct control_bridge {
    size_t scratch_size;
    int value;
    int timeout_ms;
    const char *zero_text;
    const char *timed_out_text;
};

const control_bridge CYPRESS = {512, 0x200, 5000, "timeout", NULL};
const control_bridge PHOENIX = {512, 0x200, 1000, "timeout", NULL};
const control_bridge IPPON = {64, 2, 1000, NULL, "Connection timed out"};

const char *error_text(int ret, const char *zero_text, const char *timed_out_text)
{
    if (ret == 0 && zero_text != NULL) {
        return zero_text;
    }
    if (ret == -ETIMEDOUT && timed_out_text != NULL) {
        return timed_out_text;
    }
    return usb_strerror();
}

int line_length(const char *text)
{
    return static_cast<int>(strcspn(text, "\r"));
}

// Room for the scratch copy of a command, and zero bytes behind it for the
// last 8-byte piece, which may start anywhere after a short transfer.
const size_t SCRATCH_ROOM = 512 + CHUNK;

// Writes the command in 8-byte control transfers (zero padded). Returns 1
// when it went out, or the failing transfer's result (0 or less). scratch,
// of SCRATCH_ROOM bytes, keeps the copy of the command, cut to fit the
// bridge's buffer.
int send_command(const control_bridge &bridge, const char *command, char *scratch)
{
    memset(scratch, 0, SCRATCH_ROOM);
    size_t len = strnlen(command, bridge.scratch_size - 1);
    memcpy(scratch, command, len);

    for (size_t sent = 0; sent < len;) {
        int ret = usb_control_msg(usb_handle, HID_SET_REPORT_TYPE, HID_SET_REPORT, bridge.value, 0,
                                  scratch + sent, CHUNK, bridge.timeout_ms);
        if (ret <= 0) {
            ups_debug(3, "send: %s", error_text(ret, bridge.zero_text, bridge.timed_out_text));
            return ret;
        }
        sent += static_cast<size_t>(ret);
    }
    command_written = 1;
    ups_debug(3, "send: %.*s", line_length(scratch), scratch);
    return 1;
}

// Collects interrupt reads of up to 8 bytes until the reply holds a CR,
// keeping room for the terminating NUL.
int read_line(char *reply, size_t reply_size)
{
    memset(reply, 0, reply_size);
    size_t got = 0;
    while (memchr(reply, '\r', got) == NULL && reply_size - got >= CHUNK + 1) {
        int ret = usb_interrupt_read(usb_handle, BRIDGE_INTERRUPT_ENDPOINT, reply + got, CHUNK,
                                     READ_TIMEOUT_MS);
        if (ret <= 0) {
            ups_debug(3, "read: %s", error_text(ret, "timeout", NULL));
            return ret;
        }
        got += static_cast<size_t>(ret);
    }
    ups_debug(3, "read: %.*s", line_length(reply), reply);
    return static_cast<int>(got);
}

// Drops what an earlier command left in the bridge.
void phoenix_flush(void)
{
    char buf[CHUNK];
    for (int i = 0; i < CHUNK; i++) {
        int ret =
            usb_interrupt_read(usb_handle, BRIDGE_INTERRUPT_ENDPOINT, buf, CHUNK, READ_TIMEOUT_MS);
        if (ret < 0) {
            char text[256];
            strncpy(text, usb_strerror(), sizeof text - 1);
            text[sizeof text - 1] = '\0';
            if (ret == -EPIPE) {
                usb_clear_halt(usb_handle, BRIDGE_INTERRUPT_ENDPOINT);
            }
            ups_debug(3, "flush: %s", text);
            return;
        }
        ups_debug_hex(4, "dump", buf, static_cast<size_t>(ret));
    }
}

int control_exchange(const control_bridge &bridge, const char *command, char *reply,
                     size_t reply_size)
{
    char scratch[SCRATCH_ROOM];
    int ret = send_command(bridge, command, scratch);
    if (ret <= 0) {
        return ret;
    }
    return read_line(reply, reply_size);
}

const krauler_query *find_krauler_query(const char *command)
{
    for (const krauler_query *q = krauler_queries; q->command != NULL; q++) {
        if (strcmp(q->command, command) == 0) {
            return q;
        }
    }
    return NULL;
}

// Turns a raw string descriptor (length byte, type, UTF-16LE) in buf into
// plain text in place; returns the character count.
int descriptor_to_text(char *buf, int len, size_t size)
{
    size_t out = 0;
    for (int in = 2; in + 1 < len && out + 1 < size; in += 2) {
        buf[out++] = buf[in + 1] != 0 ? '?' : buf[in];
    }
    buf[out] = '\0';
    return static_cast<int>(out);
}

} // namespace

int exchange_cypress(const char *command, char *reply, size_t reply_size)
{
    return control_exchange(CYPRESS, command, reply, reply_size);
}

int exchange_phoenix(const char *command, char *reply, size_t reply_size)
{
    phoenix_flush();
    return control_exchange(PHOENIX, command, reply, reply_size);
}

int exchange_ippon(const char *command, char *reply, size_t reply_size)
{
    char scratch[SCRATCH_ROOM];
    int ret = send_command(IPPON, command, scratch);
    if (ret <= 0) {
        return ret;
    }
    // Cleared so that a short answer does not pick up the command's bytes.
    memset(scratch, 0, IPPON.scratch_size);
    ret = usb_interrupt_read(usb_handle, BRIDGE_INTERRUPT_ENDPOINT, scratch,
                             static_cast<int>(IPPON.scratch_size), READ_TIMEOUT_MS);
    if (ret <= 0) {
        ups_debug(3, "read: %s", error_text(ret, IPPON.zero_text, IPPON.timed_out_text));
        return ret;
    }
    size_t len = strnlen(scratch, IPPON.scratch_size);
    if (len > reply_size - 1) {
        len = reply_size - 1;
    }
    memcpy(reply, scratch, len);
    reply[len] = '\0';
    ups_debug(3, "read: %.*s", line_length(reply), reply);
    return ret;
}

int exchange_krauler(const char *command, char *reply, size_t reply_size)
{
    ups_debug(3, "send: %.*s", line_length(command), command);
    const krauler_query *query = find_krauler_query(command);
    if (query == NULL) {
        // The bridge knows no other command: it comes back as its own reply.
        ups_debug(3, "read: %.*s", line_length(command), command);
        size_t len = strnlen(command, reply_size - 1);
        memmove(reply, command, len);
        reply[len] = '\0';
        return static_cast<int>(len);
    }

    for (int attempt = 0; attempt < KRAULER_ATTEMPTS; attempt++) {
        int ret;
        if (language_id == -1) {
            ret = usb_get_string_simple(usb_handle, query->string_index, reply, reply_size);
        } else {
            ret = usb_get_string(usb_handle, query->string_index, language_id, reply, reply_size);
        }
        // A descriptor read that the bridge took runs the command.
        if (ret >= 0) {
            command_written = 1;
        }
        if (ret <= 0) {
            ups_debug(3, "read: %s", error_text(ret, "timeout", NULL));
            return ret;
        }
        ups_debug(1, "received %d (%d)", ret, static_cast<signed char>(reply[0]));

        if (language_id != -1) {
            int length = static_cast<unsigned char>(reply[0]);
            if (length != ret) {
                ups_debug(1, "size mismatch: %d / %d", ret, length);
                continue;
            }
            ret = descriptor_to_text(reply, ret, reply_size);
        }

        if (strcasecmp(reply, KRAULER_NO_ACK) == 0) {
            ups_debug(3, "read: %.*s", line_length(reply), reply);
            continue;
        }
        // An empty descriptor has no first character to replace; the reply
        // must stay terminated.
        if (ret > 0) {
            reply[0] = query->reply_start;
        }
        ups_debug(3, "read: %.*s", line_length(reply), reply);
        return ret;
    }
    return 0;
}
