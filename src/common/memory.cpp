#include "common/memory.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

void* mem_alloc(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

void* mem_realloc(void* p, size_t size) {
    void* q = realloc(p, size ? size : 1);
    if (!q) plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return q;
}

char* mem_strdup(const char* s) {
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(mem_alloc(n));
    if (p) memcpy(p, s, n);
    return p;
}
