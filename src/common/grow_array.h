// Growable arrays of the shapes the package tables, the record directory and the
// scheduler use.  Both keep the three fields items, capacity and count in plain view;
// the caller owns the array and frees what its items point to.
#pragma once

#include <cstdint>

// GrowArray: pointers or 32-bit values.  Appending to a full array doubles its capacity
// (from 0 to 1); a failed allocation ends the run (10, 570) for pointer arrays and
// (10, 680) for value arrays.
struct GrowArray {
    void** items = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
};
struct GrowValueArray {
    uint32_t* items = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
};

void grow_array_push(GrowArray* a, void* item);
// Removes item i; the later items move down by one.  An index past the end is ignored.
void grow_array_remove(GrowArray* a, uint32_t i);
// Frees the item storage (not the items) and sets all three fields to 0.
void grow_array_clear(GrowArray* a);

void grow_values_push(GrowValueArray* a, uint32_t value);
void grow_values_remove(GrowValueArray* a, uint32_t i);
void grow_values_clear(GrowValueArray* a);

// PointerList: grows to 1, then doubles while the capacity is at most 1024, then by
// 1024 at a time (long lists of created directories or arguments stay cheap to grow).
// A failed allocation ends the run (11, 317).
struct PointerList {
    void** items = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
};
void pointer_list_push(PointerList* list, void* item);
void pointer_list_clear(PointerList* list);
// The capacity the list grows to from capacity c (exposed for the growth-rule test).
uint32_t pointer_list_next_capacity(uint32_t c);
