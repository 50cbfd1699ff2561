// A StageIo over memory for stage unit tests: input from a byte vector, output into
// another.  Reading past the input is remembered (the stub would take the next segment's
// bytes there, or wait for ever).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "stages/core/stage_io.h"

struct MemoryStageIo {
    std::vector<uint8_t> in;
    size_t pos = 0;
    std::vector<uint8_t> out;
    bool overrun = false;
    uint32_t writes = 0;

    StageIo io() {
        StageIo io = {};
        io.opaque = this;
        io.read = read;
        io.write = write;
        io.copy = io.copy_buffered = copy;
        io.chained = [](void*) { return false; };
        io.copy_into = [](void* o, uint8_t* dst, uint32_t len) { return take(self(o), dst, len); };
        return io;
    }

  private:
    static MemoryStageIo* self(void* o) { return static_cast<MemoryStageIo*>(o); }
    static uint32_t take(MemoryStageIo* m, uint8_t* dst, uint32_t len) {
        const size_t n = len < m->in.size() - m->pos ? len : m->in.size() - m->pos;
        if (dst) {
            if (n) memcpy(dst, m->in.data() + m->pos, n);
            memset(dst + n, 0, len - n);
        } else {
            m->out.insert(m->out.end(), m->in.begin() + m->pos, m->in.begin() + m->pos + n);
        }
        m->pos += n;
        if (n < len) m->overrun = true;
        return static_cast<uint32_t>(n);
    }
    static uint32_t read(void* o, uint8_t* dst, uint32_t len, bool* end, bool) {
        if (end) *end = false;
        return take(self(o), dst, len);
    }
    static void write(void* o, const uint8_t* src, uint32_t len) {
        self(o)->out.insert(self(o)->out.end(), src, src + len);
        self(o)->writes++;
    }
    static uint32_t copy(void* o, uint32_t len) { return take(self(o), nullptr, len); }
};
