#include "stages/deflate/pass_through.h"

unsigned stage_pass_through(StageContext* ctx) {
    const uint32_t total = ctx->in_total;
    uint8_t header[4];
    bool end = false;
    channel_read(ctx, header, 4, true, &end, true);
    ctx->in_total -= 4;
    // A segment shorter than header and tail has nothing to pass on.
    channel_copy(ctx, total >= 8 ? total - 8 : 0);
    channel_finish(ctx, nullptr);
    return 28;
}
