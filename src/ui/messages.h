// The message catalogue: every text the program shows, by message id.
#pragma once

#include <cstddef>
#include <cstdint>

enum MessageId : unsigned {
    MSG_PLEASE_WAIT = 0,
    MSG_PROCESSING = 1,
    MSG_EXTRACTION_LOCATION = 2,
    MSG_CHOOSE_LOCATION = 3,
    MSG_REVIEW_LOCATION = 4,
    MSG_INFORMATION = 5,
    MSG_LICENSE_AGREEMENT = 6,
    MSG_AGREE = 7,
    MSG_DISAGREE = 8,
    MSG_FOR = 9,
    MSG_RAM_TOO_SMALL = 10,
    MSG_OUT_OF_MEMORY = 11,
    MSG_DISK_SPACE = 12,
    MSG_NEED_WINDOWS_EITHER = 13,
    MSG_NEED_WINDOWS = 14,
    MSG_CORRUPT_FILE = 15,
    MSG_ALREADY_RUNNING = 16,
    MSG_EXTRACTION_FAILED = 17,
    MSG_TRY_AGAIN = 18,
    MESSAGE_COUNT = 19,
};
constexpr size_t MESSAGE_SLOT = 1048;

extern const char PRODUCT_NAME_PLAIN[];
extern const char PRODUCT_NAME_SIGNS[]; // with the single bytes 0xAE and 0xA9

// Fills the catalogue with the built-in texts (English, with the built-in translation
// of messages 15 and 16 for the user's language).  Called first thing.
void init_messages();
// The ANSI text of a message.
const char* message_text(MessageId id);
// Replaces a message's text (cut to its slot).
void set_message_text(MessageId id, const char* text);
// The product name for titles: the plain form on a double-byte code page.
const char* product_name();
