#include "ui/text_windows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "package/format.h"
#include "package/records.h"
#include "platform/platform.h"
#include "ui/destination_window.h"
#include "ui/messages.h"
#include "ui/window_layout.h"
#include "ui/windows_common.h"

namespace {

// The texts are kept from their first showing: the record is released after it, and the
// pair of windows may be shown again when the user goes back.
char* g_information_text = nullptr;
char* g_licence_text = nullptr;
bool g_information_shown = false;

PlatWindowResult run_text_window(PlatWindowKind kind, const char* text) {
    char* plain = nullptr;
    if (!PLAT_SHOWS_RICH_TEXT && strncmp(text, "{\\rtf", 5) == 0) {
        // The plain text is never longer than the document.
        size_t n = strlen(text) + 1;
        plain = static_cast<char*>(mem_alloc(n));
        if (plain) {
            rtf_plain_text(text, plain, n);
            text = plain;
        }
    }
    char title[MESSAGE_SLOT + 300];
    const MessageId name = kind == PLAT_WINDOW_INFORMATION ? MSG_INFORMATION : MSG_LICENSE_AGREEMENT;
    const char* folder = *windows_run().extraction_folder;
    snprintf(title, sizeof title, "%s - %s", message_text(name), folder ? folder : "");
    PlatWindowDesc desc{};
    desc.kind = kind;
    desc.layout = kind == PLAT_WINDOW_INFORMATION ? information_layout : licence_layout;
    desc.brand = BRAND_TEXT;
    desc.width = TEXT_WINDOW_WIDTH;
    desc.height = TEXT_WINDOW_HEIGHT;
    desc.title = window_title();
    desc.title_later = title;
    desc.text = text;
    desc.agree = message_text(MSG_AGREE);
    desc.disagree = message_text(MSG_DISAGREE);
    desc.back_enabled = g_information_shown;
    wait_until_startup_window_gone();
    PlatWindowResult result = plat_text_window(&desc);
    free(plain);
    end_run_if_cancelled(result, kind == PLAT_WINDOW_INFORMATION ? WINDOW_SITE_INFORMATION : WINDOW_SITE_LICENCE);
    return result;
}

// The common steps of both windows: keep the record's text, show it, release the record.
PlatWindowResult show_text_record(uint32_t tag, char** kept, PlatWindowKind kind) {
    TaggedRecord* rec = find_record(&g_records, tag);
    if (rec && !*kept) {
        *kept = window_text_from_record(rec->data, rec->size);
        if (!*kept) fatal_error_no_memory(kind == PLAT_WINDOW_INFORMATION ? WINDOW_SITE_INFORMATION : WINDOW_SITE_LICENCE);
    }
    if (!rec && !*kept) return PLAT_WINDOW_ACCEPT;
    PlatWindowResult result = run_text_window(kind, *kept);
    if (rec) release_record(&g_records, rec->tag, rec->instance, rec);
    return result;
}

// Appends a code point as UTF-8 when it fits.
void put_utf8(char* out, size_t size, size_t* n, uint32_t c) {
    char b[4];
    size_t k;
    if (c < 0x80) b[0] = static_cast<char>(c), k = 1;
    else if (c < 0x800) b[0] = static_cast<char>(0xC0 | c >> 6), b[1] = static_cast<char>(0x80 | (c & 0x3F)), k = 2;
    else b[0] = static_cast<char>(0xE0 | c >> 12), b[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F)),
         b[2] = static_cast<char>(0x80 | (c & 0x3F)), k = 3;
    if (*n + k >= size) return;
    memcpy(out + *n, b, k);
    *n += k;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups whose content is no text of the document.
bool skipped_destination(const char* word, size_t n) {
    static const char* const SKIPPED[] = {"fonttbl", "colortbl", "stylesheet", "info", "pict", "header",
                                          "footer", "listtable", "listoverridetable", "generator", nullptr};
    for (const char* const* s = SKIPPED; *s; s++)
        if (strlen(*s) == n && memcmp(*s, word, n) == 0) return true;
    return false;
}

} // namespace

void rtf_plain_text(const char* rtf, char* out, size_t size) {
    if (!size) return;
    size_t n = 0;
    int depth = 0;
    int skip_below = -1; // the depth below which everything is left out, or -1
    bool group_start = false;
    unsigned fallback = 0; // characters still to drop after a \uN
    auto emit = [&](uint32_t c) {
        if (skip_below >= 0) return;
        if (fallback) {
            fallback--;
            return;
        }
        put_utf8(out, size, &n, c);
    };
    for (const char* p = rtf; *p;) {
        char c = *p++;
        if (c == '{') {
            depth++;
            group_start = true;
            continue;
        }
        if (c == '}') {
            if (skip_below >= 0 && depth <= skip_below) skip_below = -1;
            if (depth > 0) depth--;
            group_start = false;
            continue;
        }
        const bool first_in_group = group_start;
        group_start = false;
        if (c == '\r' || c == '\n') continue;
        if (c != '\\') {
            emit(static_cast<unsigned char>(c));
            continue;
        }
        // A control symbol or word.
        char s = *p;
        if (!s) break;
        if (s == '\\' || s == '{' || s == '}') {
            p++;
            emit(static_cast<unsigned char>(s));
            continue;
        }
        if (s == '*') {
            p++;
            if (first_in_group && skip_below < 0) skip_below = depth;
            continue;
        }
        if (s == '\'') {
            p++;
            int hi = hex_value(p[0]), lo = hi >= 0 ? hex_value(p[1]) : -1;
            if (lo >= 0) {
                p += 2;
                emit(static_cast<uint32_t>(hi * 16 + lo));
            }
            continue;
        }
        if (!is_letter(s)) {
            p++;
            if (s == '~') emit(' ');
            continue;
        }
        const char* word = p;
        while (is_letter(*p)) p++;
        const size_t len = static_cast<size_t>(p - word);
        bool negative = *p == '-';
        if (negative) p++;
        long value = 0;
        bool has_value = false;
        while (is_digit(*p)) value = value * 10 + (*p++ - '0'), has_value = true;
        if (*p == ' ') p++;
        auto is = [&](const char* w) { return strlen(w) == len && memcmp(w, word, len) == 0; };
        if (first_in_group && skip_below < 0 && skipped_destination(word, len)) {
            skip_below = depth;
        } else if (is("par") || is("line")) {
            emit('\n');
        } else if (is("tab")) {
            emit('\t');
        } else if (is("u") && has_value) {
            long code = negative ? 65536 - value : value;
            emit(static_cast<uint32_t>(code & 0xFFFF));
            fallback = 1;
        }
    }
    out[n] = 0;
}

char* window_text_from_record(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        size_t units = (size - 2) / 2;
        char16_t* wide = static_cast<char16_t*>(mem_alloc((units + 1) * sizeof(char16_t)));
        if (!wide) return nullptr;
        size_t n = 0;
        for (; n < units; n++) {
            wide[n] = static_cast<char16_t>(data[2 + 2 * n] | data[3 + 2 * n] << 8);
            if (!wide[n]) break;
        }
        // Three bytes per unit hold any UTF-16 text in UTF-8 and in every ANSI code page.
        char* text = static_cast<char*>(mem_alloc(3 * n + 1));
        if (!text) {
            free(wide);
            return nullptr;
        }
        text[0] = 0;
        if (n) plat_wide_to_ansi(wide, n, text, 3 * n + 1);
        free(wide);
        return text;
    }
    size_t n = 0;
    while (n < size && data[n]) n++;
    char* text = static_cast<char*>(mem_alloc(n + 1));
    if (!text) return nullptr;
    if (n) memcpy(text, data, n);
    text[n] = 0;
    return text;
}

bool show_information_record() {
    PlatWindowResult result = show_text_record(TAG_INFO, &g_information_text, PLAT_WINDOW_INFORMATION);
    if (g_information_text) g_information_shown = true;
    return result == PLAT_WINDOW_ACCEPT;
}

bool show_licence_record() {
    return show_text_record(TAG_LCNS, &g_licence_text, PLAT_WINDOW_LICENCE) == PLAT_WINDOW_ACCEPT;
}
