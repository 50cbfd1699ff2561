// Stage type 8: passes its input through after a 4-byte header, leaving out a 4-byte
// tail.  The simplest stage, and the model of the contract every stage keeps: it reads
// only through the channels, ends with exactly one channel_finish, and returns its
// module number.
#pragma once

#include "pipeline/channels.h"

// Returns 28.
unsigned stage_pass_through(StageContext* ctx);
