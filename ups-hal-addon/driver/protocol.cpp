#include "driver/protocol.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "driver/battery.h"
#include "frame/dstate.h"
#include "frame/log.h"
#include "frame/text.h"
#include "usb/transport.h"

const protocol_entry protocol_table[] = {
    {"megatec", "Q1\r", "F\r", "I\r"},
    {"mustek", "QS\r", "F\r", "I\r"},
    {"megatec/old", "D\r", "F\r", "I\r"},
    {"zinto", "Q1\r", "F\r", "FW?\r"},
    {NULL, NULL, NULL, NULL},
};

namespace
{

// Values last published for "input.voltage" and "output.voltage" (as
// printed), for the buck/boost classification.
int last_input_voltage_known = 0;
double last_input_voltage = 0;
int last_output_voltage_known = 0;
double last_output_voltage = 0;

struct reply_field {
    const char *variable;
    const char *format;
    double (*convert)(const char *text);
    // Where the printed value is kept, for the fields that need it later
    // (none for the others).
    int *known;
    double *stored;
};

double plain_number(const char *text)
{
    return strtod(text, NULL);
}

const reply_field status_layout[] = {
    {"input.voltage", "%.1f", plain_number, &last_input_voltage_known, &last_input_voltage},
    {"input.voltage.fault", "%.1f", plain_number, NULL, NULL},
    {"output.voltage", "%.1f", plain_number, &last_output_voltage_known, &last_output_voltage},
    {"ups.load", "%.0f", parse_load, NULL, NULL},
    {"input.frequency", "%.1f", plain_number, NULL, NULL},
    {"battery.voltage", "%.2f", parse_battery_voltage, &published_battery_voltage_known,
     &published_battery_voltage},
    {"ups.temperature", "%.1f", plain_number, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

const reply_field rating_layout[] = {
    {"input.voltage.nominal", "%.0f", plain_number, NULL, NULL},
    {"input.current.nominal", "%.1f", plain_number, NULL, NULL},
    {"battery.voltage.nominal", "%.1f", parse_battery_nominal, NULL, NULL},
    {"input.frequency.nominal", "%.0f", plain_number, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

struct vendor_column {
    int offset;
    int length;
    const char *variable;
};

const vendor_column vendor_layout[] = {
    {1, 15, "ups.mfr"},
    {17, 10, "ups.model"},
    {28, 10, "ups.firmware"},
};

const int status_min_length = 46;
const int rating_min_length = 22;
const int vendor_min_length = 39;
const size_t status_bits = 8;

// Sends the query and checks length and start character. Returns the reply
// length or -1 after logging why it is unusable.
int query_reply(const char *tag, const char *query, char *reply, int min_length, char start)
{
    // Some bridges count bytes they did not copy; keep the rest of the buffer
    // defined and the text always terminated.
    memset(reply, 0, Q1_REPLY_SIZE);
    int ret = q1_exchange(query, reply, Q1_REPLY_SIZE);
    reply[Q1_REPLY_SIZE - 1] = '\0';
    if (ret < min_length) {
        ups_debug(2, "%s: short reply", tag);
        return -1;
    }
    if (reply[0] != start) {
        ups_debug(2, "%s: invalid start character [%02x]", tag,
                  static_cast<int>(static_cast<signed char>(reply[0])));
        return -1;
    }
    return ret;
}

// A run of digits too long for a double converts to infinity, which is no
// reading either.
bool is_numeric(const char *field)
{
    return strspn(field, "0123456789.") == strlen(field) && isfinite(strtod(field, NULL));
}

// Walks the numeric fields of a reply through a layout. Returns 0 with
// *next at the field after the last row (NULL when none is left), or -1 when
// a row finds no field.
int parse_numeric_fields(const char *tag, char *reply, const reply_field *layout, char **next)
{
    char *p = reply + 1;
    while (*p == ' ') {
        p++;
    }

    // Only a space ends the first field; the rest go through the tokenizer,
    // which starts on rest and then goes on from save.
    char *field = *p != '\0' ? p : NULL;
    char *rest = strchr(p, ' ');
    if (rest != NULL) {
        *rest++ = '\0';
    } else {
        rest = p + strlen(p);
    }
    char *save = NULL;

    for (const reply_field *row = layout; row->variable != NULL; row++) {
        if (field == NULL) {
            ups_debug(2, "%s: parsing failed", tag);
            return -1;
        }
        if (is_numeric(field)) {
            publish_number(row->variable, row->format, row->convert(field), row->known,
                           row->stored);
        } else {
            ups_debug(2, "%s: non numerical value [%s]", tag, field);
        }
        field = strtok_r(rest, " \r\n", &save);
        rest = NULL;
    }
    *next = field;
    return 0;
}

void classify_regulation(const char *tag)
{
    if (!last_input_voltage_known || !last_output_voltage_known) {
        return;
    }
    double in = last_input_voltage;
    double out = last_output_voltage;
    if (out < 0.5 * in) {
        ups_debug(2, "%s: output voltage too low", tag);
    } else if (out < 0.95 * in) {
        status_set("TRIM");
    } else if (out < 1.05 * in) {
        status_set("BYPASS");
    } else if (out < 1.5 * in) {
        status_set("BOOST");
    } else {
        ups_debug(2, "%s: output voltage too high", tag);
    }
}

} // namespace

void protocol_reset(void)
{
    last_input_voltage_known = 0;
    last_input_voltage = 0;
    last_output_voltage_known = 0;
    last_output_voltage = 0;
}

int torvi_status(const char *query)
{
    static const char tag[] = "torvi_status";
    char reply[Q1_REPLY_SIZE];
    if (query_reply(tag, query, reply, status_min_length, '(') < 0) {
        return -1;
    }

    char *bits;
    if (parse_numeric_fields(tag, reply, status_layout, &bits) != 0) {
        return -1;
    }
    if (bits == NULL) {
        ups_debug(2, "%s: parsing failed", tag);
        return -1;
    }
    // An eighth bit followed by anything but another bit is accepted.
    if (strspn(bits, "01") != status_bits) {
        ups_debug(2, "Invalid status [%s]", bits);
        return -1;
    }

    dstate_setinfo("ups.beeper.status", bits[7] == '1' ? "enabled" : "disabled");
    dstate_setinfo("ups.type", bits[4] == '1' ? "offline / line interactive" : "online");

    status_begin();
    if (bits[0] == '1') {
        status_set("OB");
        on_line = 0;
    } else {
        status_set("OL");
        on_line = 1;
    }
    if (bits[1] == '1') {
        status_set("LB");
    }
    if (bits[2] == '1') {
        classify_regulation(tag);
    }
    if (bits[5] == '1') {
        status_set("CAL");
    }

    alarm_begin();
    if (bits[3] == '1') {
        alarm_add("UPS selftest failed!");
    }
    if (bits[6] == '1') {
        alarm_add("Shutdown imminent!");
        status_set("FSD");
    }
    alarm_finish();
    status_commit();
    return 0;
}

int torvi_rating(const char *query)
{
    static const char tag[] = "torvi_rating";
    char reply[Q1_REPLY_SIZE];
    if (query_reply(tag, query, reply, rating_min_length, '#') < 0) {
        return -1;
    }

    char *further;
    return parse_numeric_fields(tag, reply, rating_layout, &further);
}

int torvi_vendor(const char *query)
{
    static const char tag[] = "torvi_vendor";
    char reply[Q1_REPLY_SIZE];
    if (query_reply(tag, query, reply, vendor_min_length, '#') < 0) {
        return -1;
    }

    for (const vendor_column &column : vendor_layout) {
        char text[16];
        strncpy(text, reply + column.offset, column.length);
        text[column.length] = '\0';
        trim_trailing(text, ' ');
        dstate_setinfo(column.variable, "%s", text);
    }
    return 0;
}
