#include "package/records.h"

#include <cstdlib>

#include "common/shared_lock.h"
#include "platform/platform.h"

RecordDirectory g_records;

namespace {

// Created on first use: the directory is filled on the main thread before any other
// thread exists, so the first call cannot race.
constinit std::atomic<PlatLock*> g_directory_lock{nullptr};
PlatLock* directory_lock() { return shared_lock(g_directory_lock); }

struct Guard {
    Guard() { plat_lock_enter(directory_lock()); }
    ~Guard() { plat_lock_leave(directory_lock()); }
};

int32_t index_of(RecordDirectory* dir, uint32_t tag, bool by_instance, uint32_t instance) {
    for (uint32_t i = 0; i < dir->records.count; i++) {
        auto* r = static_cast<TaggedRecord*>(dir->records.items[i]);
        if (r->tag == tag && (!by_instance || r->instance == instance)) return static_cast<int32_t>(i);
    }
    return -1;
}

} // namespace

TaggedRecord* find_record(RecordDirectory* dir, uint32_t tag) {
    Guard g;
    int32_t i = index_of(dir, tag, false, 0);
    return i < 0 ? nullptr : static_cast<TaggedRecord*>(dir->records.items[i]);
}

TaggedRecord* find_record_instance(RecordDirectory* dir, uint32_t tag, uint32_t instance) {
    Guard g;
    int32_t i = index_of(dir, tag, true, instance);
    return i < 0 ? nullptr : static_cast<TaggedRecord*>(dir->records.items[i]);
}

void release_record(RecordDirectory* dir, uint32_t tag, uint32_t instance, TaggedRecord* record) {
    Guard g;
    int32_t i = index_of(dir, tag, true, instance);
    if (i < 0) return;
    auto* found = static_cast<TaggedRecord*>(dir->records.items[i]);
    free(found->data);
    found->data = nullptr;
    grow_array_remove(&dir->records, static_cast<uint32_t>(i));
    // Callers pass the record they looked up, which is the one found.  Should they
    // differ, only the removed record is freed: the other may still be listed.
    (void)record;
    free(found);
}

void detach_record(RecordDirectory* dir, TaggedRecord* record) {
    Guard g;
    for (uint32_t i = 0; i < dir->records.count; i++)
        if (dir->records.items[i] == record) {
            grow_array_remove(&dir->records, i);
            return;
        }
}

void free_detached_record(TaggedRecord* record) {
    if (!record) return;
    free(record->data);
    free(record);
}

void add_record(RecordDirectory* dir, TaggedRecord* record) {
    Guard g;
    grow_array_push(&dir->records, record);
}

void release_all_records(RecordDirectory* dir) {
    Guard g;
    for (uint32_t i = dir->records.count; i-- > 0;) {
        auto* r = static_cast<TaggedRecord*>(dir->records.items[i]);
        free(r->data);
        free(r);
    }
    grow_array_clear(&dir->records);
}
