// Minimal journal until the full file destination lands: entries go to
// standard output. Replaced by the complete journal.
#include "mg_journal.h"

#include <cstdio>
#include <cstring>

JournalCallbackFn JournalCallback = JournalPrintf;
int g_journalLevel = JL_NOR;

void JournalVPrintf(const char* file, int line, const char* function, unsigned, int, int,
                    JournalComponent, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format ? format : "", args);
    fprintf(stdout, "%s,%d,%s\n   %s\n", file ? file : "", line, function ? function : "", text);
    fflush(stdout);
}

void JournalPrintf(const char* file, int line, const char* function, unsigned flags, int level,
                   int severity, JournalComponent component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    JournalVPrintf(file, line, function, flags, level, severity, component, format, args);
    va_end(args);
}

const char* JournalFunctionName(const char* pretty) {
    thread_local char name[256];
    // Drop the parameter list, then everything up to the last blank before it.
    const char* open = strchr(pretty, '(');
    size_t end = open ? size_t(open - pretty) : strlen(pretty);
    size_t start = end;
    while (start > 0 && pretty[start - 1] != ' ') --start;
    size_t n = end - start < sizeof name - 1 ? end - start : sizeof name - 1;
    memcpy(name, pretty + start, n);
    name[n] = '\0';
    return name;
}
