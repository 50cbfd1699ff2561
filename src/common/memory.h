// Heap allocation that leaves "not enough memory" (8) as the thread's last error on
// failure, so that fatal_error with code 0 reports it with the out-of-memory message.
#pragma once

#include <cstddef>

void* mem_alloc(size_t size);
void* mem_realloc(void* p, size_t size);
char* mem_strdup(const char* s);
