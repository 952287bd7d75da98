// The journal: one line for each change a client made and for each event of
// the addon, kept for GetJournal and appended to the --journal file.
#include <stdio.h>

#include <string>

#include "hald_sim.h"

namespace hald_sim
{

// C-style quoting, so that one journal line stays one line.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// "key=type:value", the form of the journal and of --property.
std::string describe(const std::string &key, const value &v)
{
    switch (v.type) {
    case 's':
        return key + "=string:" + quoted(v.s);
    case 'i':
        return key + "=int:" + std::to_string(v.i);
    default:
        return key + "=bool:" + (v.i ? "true" : "false");
    }
}

// Flushed at once: tests read the file while hald-sim runs.
void record(const std::string &line)
{
    sim.journal.push_back(line);
    if (sim.journal_file != nullptr) {
        fprintf(sim.journal_file, "%s\n", line.c_str());
        fflush(sim.journal_file);
    }
}

} // namespace hald_sim
