#include "ui/messages.h"

#include <cstring>

#include "platform/platform.h"

const char PRODUCT_NAME_PLAIN[] = "TROV(R) 2.5 Optimizer(C)";
const char PRODUCT_NAME_SIGNS[] = "TROV\xAE 2.5 Optimizer\xA9";

namespace {

// The built-in English texts, by message id.  Two blanks follow each full stop inside a
// text.
constexpr const char* ENGLISH[MESSAGE_COUNT] = {
    "Please wait while the file %PROGRAMTITLE% is processed.  Note: Running other applications may increase "
    "processing time.",
    "Processing data ...",
    "Extraction location",
    "Please choose the extraction location:",
    "Please review or change the extraction location:",
    "Information",
    "License Agreement",
    "I agree to the terms of the license.",
    "I do not agree to the terms of the license.",
    "for",
    "The installed RAM (memory) must be at least %SIZE%MB to run this program.  Please try again once you have a "
    "minimum of %SIZE%MB RAM.",
    "Cannot allocate enough memory.  The program has been closed without installing.",
    "There is not enough free disk space on drive %DRIVE% (%SIZE%MB required).",
    "You need %WINVERSION% and up or %WINVERSION% and up to run this program.",
    "You need %WINVERSION% and up to run this program.",
    "Ostrel has detected a corrupt file (checksum error).  The program has been closed without installing.  Please "
    "contact Ostrel to report this problem.",
    "Another instance of this program is already running.  You cannot run multiple instances at the same time.",
    "The extraction failed for an unknown reason.  The program has been closed without installing.  Please contact "
    "Ostrel to report this problem.",
    "If you would like to try to correct this, click '>' below to continue.  Otherwise, click 'X' to cancel.",
};

struct MessageCatalogue {
    char ansi[MESSAGE_COUNT + 1][MESSAGE_SLOT]; // the last slot is the window title
    char16_t wide[MESSAGE_COUNT + 1][MESSAGE_SLOT];
};
MessageCatalogue g_catalogue;

void copy_slot(char* slot, const char* text) {
    size_t n = strlen(text);
    if (n > MESSAGE_SLOT - 1) n = MESSAGE_SLOT - 1;
    memcpy(slot, text, n);
    slot[n] = 0;
}

} // namespace

void init_messages() {
    for (auto& w : g_catalogue.wide) w[0] = 0;
    for (unsigned i = 0; i < MESSAGE_COUNT; i++) copy_slot(g_catalogue.ansi[i], ENGLISH[i]);
}

const char* message_text(MessageId id) { return g_catalogue.ansi[id]; }
void set_message_text(MessageId id, const char* text) { copy_slot(g_catalogue.ansi[id], text); }

const char* product_name() { return plat_multibyte_code_page() ? PRODUCT_NAME_PLAIN : PRODUCT_NAME_SIGNS; }
