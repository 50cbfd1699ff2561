// The paged temporary store: memory mode, the move to a file, pages, reads through the
// cache, the order of overlapping writes, the scrambled file and closing all files.
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <algorithm>
#include <barrier>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/run_state.h"
#include "package/format.h"
#include "pipeline/paged_store.h"
#include "pipeline/temp_folder.h"
#include "support/e2e_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// What a store must hold: the writes applied in order to a plain array.
struct Model {
    Bytes data;
    void write(size_t at, const Bytes& b) {
        if (data.size() < at + b.size()) data.resize(at + b.size());
        std::copy(b.begin(), b.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

void write_at(PagedStore* s, int32_t at, const Bytes& b) {
    store_seek(s, at, 0);
    ASSERT_EQ(store_write(s, b.data(), static_cast<int32_t>(b.size())), static_cast<int32_t>(b.size()));
}

Bytes read_at(PagedStore* s, int32_t at, int32_t n) {
    store_seek(s, at, 0);
    Bytes b(static_cast<size_t>(std::max(n, 0)));
    int32_t got = store_read(s, b.data(), n);
    b.resize(static_cast<size_t>(std::max(got, 0)));
    return b;
}

// The temporary file as the store sees it: unscrambled.
Bytes file_content(const PagedStore& s) {
    Bytes raw = read_file(s.file_path);
    unscramble_bytes(raw.data(), raw.size());
    return raw;
}

// Whether this process holds a descriptor on path.
bool held_open(const std::string& path) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
    }
    closedir(d);
    return found;
}

// Every test has its own temporary path, so its run folder is its own.
class PagedStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        make_dirs(tmp);
        forget_temp_folder();
    }
    void TearDown() override {
        store_free(&store);
        forget_temp_folder();
    }
    // Files in the run folder (none when there is no folder).
    size_t files_in_run_folder() const {
        char folder[260];
        return get_temp_folder(folder, false) ? describe_tree(folder).size() : 0;
    }
    // A store already in file mode with base written at 0 by one large write.
    void start_in_file_mode(int32_t capacity, const Bytes& base) {
        ASSERT_GT(base.size(), static_cast<size_t>(capacity));
        store_init(&store, capacity);
        write_at(&store, 0, base);
        ASSERT_FALSE(store.in_memory);
        ASSERT_EQ(store.page_count, 0);
    }

    TempDir root;
    const std::string tmp = root / "tmp";
    ScopedEnv tmpdir{"TMPDIR", tmp};
    PagedStore store{};
};

using PagedStoreDeathTest = PagedStoreTest;

TEST_F(PagedStoreTest, NeverAFileBelowCapacity) {
    const int32_t capacity = 4096;
    store_init(&store, capacity);
    Model model;
    // Pieces in any order and size, filling the buffer exactly; then seeks past it.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        int32_t at = static_cast<int32_t>(rng() % capacity);
        int32_t n = static_cast<int32_t>(rng() % (capacity - at)) + 1;
        Bytes b = pattern(static_cast<size_t>(n), static_cast<uint32_t>(i));
        write_at(&store, at, b);
        model.write(static_cast<size_t>(at), b);
    }
    write_at(&store, capacity - 1, Bytes{0x5A});
    model.write(capacity - 1, Bytes{0x5A});
    store_seek(&store, 1 << 20, 0);
    EXPECT_TRUE(store.in_memory);
    EXPECT_EQ(store.fd, nullptr);
    EXPECT_EQ(read_at(&store, 0, static_cast<int32_t>(model.data.size())), model.data);
    char folder[260];
    EXPECT_FALSE(get_temp_folder(folder, false)) << "not even the folder was made";
}

struct MoveCase {
    int32_t capacity, at, length;
};

TEST_F(PagedStoreTest, WritePastTheBufferEndMovesToFileMode) {
    const MoveCase cases[] = {
        {1000, 990, 20},  // small, but ends past the buffer
        {1000, 1000, 1},  // starts at the buffer's end
        {1000, 500, 501}, // the size stays far below the capacity once more
        {1000, 0, 1001},  // larger than the buffer
        {1000, 1500, 10}, // after a seek past the buffer
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at << "+" << c.length);
        store_free(&store);
        store_init(&store, c.capacity);
        Model model;
        Bytes first = pattern(400, 1);
        write_at(&store, 0, first);
        model.write(0, first);
        ASSERT_TRUE(store.in_memory);

        Bytes b = pattern(static_cast<size_t>(c.length), 2);
        write_at(&store, c.at, b);
        model.write(static_cast<size_t>(c.at), b);
        EXPECT_FALSE(store.in_memory);
        ASSERT_NE(store.fd, nullptr);
        EXPECT_TRUE(exists(store.file_path));
        EXPECT_EQ(std::string(store.file_path).find('\\'), std::string::npos);
        EXPECT_EQ(store_tell(&store), c.at + c.length);
        EXPECT_EQ(store.size, c.at + c.length);
        EXPECT_EQ(read_at(&store, 0, 400), Bytes(model.data.begin(), model.data.begin() + 400));
        EXPECT_EQ(read_at(&store, c.at, c.length), b);
        // Unwritten bytes within the buffer went to the file as zeros; past it they are
        // holes of no defined value.
        if (c.at <= c.capacity) {
            EXPECT_EQ(read_at(&store, 0, store.size), model.data);
        }
    }
    const std::string path = store.file_path;
    store_free(&store);
    EXPECT_FALSE(exists(path)) << "store_free deletes the file";
    EXPECT_EQ(files_in_run_folder(), 0u);
}

TEST_F(PagedStoreTest, FullPageTableIsFlushedOnTheNextWrite) {
    const Bytes base = pattern(0x20000, 3);
    start_in_file_mode(0x10000, base);
    Model model;
    model.write(0, base);
    // Backwards, so that the flush has to sort.
    for (int i = STORE_MAX_PAGES - 1; i >= 0; i--) {
        Bytes b = pattern(8, static_cast<uint32_t>(100 + i));
        write_at(&store, i * 16, b);
        model.write(static_cast<size_t>(i) * 16, b);
    }
    EXPECT_EQ(store.page_count, STORE_MAX_PAGES);
    EXPECT_EQ(file_content(store), base) << "nothing written while the table has room";

    Bytes last = pattern(8, 99);
    write_at(&store, 0x18000, last);
    model.write(0x18000, last);
    EXPECT_EQ(store.page_count, 1);
    Bytes on_disk = file_content(store);
    on_disk.resize(0x18000);
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), model.data.begin())) << "the 1024 pages are in the file";
    EXPECT_EQ(read_at(&store, 0, store.size), model.data);
}

TEST_F(PagedStoreTest, WriteLargerThanTheCapacityGoesStraightToTheFile) {
    store_init(&store, 4096);
    Bytes head = pattern(100, 4);
    write_at(&store, 0, head);
    Bytes big = pattern(10000, 5);
    write_at(&store, 100, big);
    EXPECT_FALSE(store.in_memory);
    EXPECT_EQ(store.page_count, 0) << "not through the page table";
    Model model;
    model.write(0, head);
    model.write(100, big);
    EXPECT_EQ(file_content(store), model.data) << "in the file at once";
    EXPECT_EQ(read_at(&store, 0, 10100), model.data);
}

struct ReadCase {
    int32_t offset;
    int origin;
    int32_t length;
    int32_t want_position; // after the seek
};

TEST_F(PagedStoreTest, ReadsAfterSeeksInBothModes) {
    const int32_t size = 50000;
    // In this order: the first one seeks from where the seek before the cases left it.
    const ReadCase cases[] = {
        {-200, 1, 5000, 9900}, {300, 1, 10, 15200}, {0, 0, 100, 0},       {49990, 0, 100, 49990},
        {-10, 2, 100, 49990},  {100, 0, 0, 100},    {0, 2, 10, 50000},     {12345, 0, 20000, 12345},
        {-5, 0, 3, 0},         {0x4000, 0, 0x4000, 0x4000},
    };
    const Bytes data = pattern(size, 6);
    for (bool in_memory : {true, false}) {
        SCOPED_TRACE(in_memory ? "memory" : "file");
        store_free(&store);
        store_init(&store, in_memory ? 0x10000 : 4096);
        write_at(&store, 0, data);
        ASSERT_EQ(store.in_memory != 0, in_memory);
        store_seek(&store, 10100, 0); // the start for the case relative to the position
        for (const ReadCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.offset << "/" << c.origin << "/" << c.length);
            EXPECT_EQ(store_seek(&store, c.offset, c.origin), c.want_position);
            Bytes got(static_cast<size_t>(c.length));
            int32_t n = store_read(&store, got.data(), c.length);
            int32_t want = std::min(c.length, size - c.want_position);
            ASSERT_EQ(n, want);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin() + c.want_position));
            EXPECT_EQ(store_tell(&store), c.want_position + n);
        }
        // Reads that follow without a seek go on where the last one ended.
        store_seek(&store, 7, 0);
        Bytes a(3000), b(3000);
        ASSERT_EQ(store_read(&store, a.data(), 3000), 3000);
        ASSERT_EQ(store_read(&store, b.data(), 3000), 3000);
        a.insert(a.end(), b.begin(), b.end());
        EXPECT_TRUE(std::equal(a.begin(), a.end(), data.begin() + 7));
    }
}

TEST_F(PagedStoreTest, ReadingPastTheEnd) {
    // Memory mode: the seek moves the size, so nothing is left to read.
    store_init(&store, 100);
    write_at(&store, 0, pattern(90, 7));
    EXPECT_EQ(store_seek(&store, 10, 2), 100);
    char c;
    EXPECT_EQ(store_read(&store, &c, 1), 0);
    // Beyond the buffer nothing was ever written: zeros, and the buffer is not overrun.
    store_seek(&store, 1000, 0);
    Bytes hole = read_at(&store, 500, 400);
    EXPECT_EQ(hole, Bytes(400, 0));
    EXPECT_TRUE(store.in_memory);

    // File mode: a read stops at the end of the file.
    store_free(&store);
    const Bytes data = pattern(5000, 8);
    start_in_file_mode(1000, data);
    EXPECT_EQ(read_at(&store, 4995, 20), Bytes(data.end() - 5, data.end()));
    EXPECT_EQ(read_at(&store, 6000, 20).size(), 0u);
}

struct GrainCase {
    int32_t length;
    int32_t want_cached; // bytes the cache holds afterwards
};

TEST_F(PagedStoreTest, ReadsFromTheFileAreMadeInGrains) {
    const Bytes data = pattern(200000, 9);
    start_in_file_mode(0x10000, data);
    const GrainCase cases[] = {
        {1, 0x4000}, {0x3FFF, 0x4000}, {0x4000, 0x8000}, {0x4001, 0x8000}, {0x9000, 0xC000}, {0x20000, 0x10000},
    };
    for (const GrainCase& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(read_at(&store, 1000, c.length), Bytes(data.begin() + 1000, data.begin() + 1000 + c.length));
        EXPECT_EQ(store.cache_end - store.buffer, c.want_cached);
    }
    // Sequential reads wrap round the buffer and stay right.
    store_seek(&store, 0, 0);
    Bytes all;
    for (;;) {
        Bytes b(0x3001);
        int32_t n = store_read(&store, b.data(), 0x3001);
        all.insert(all.end(), b.begin(), b.begin() + n);
        if (n == 0) break;
    }
    EXPECT_EQ(all, data);
}

struct Write {
    int32_t at, length;
};

struct OrderCase {
    const char* name;
    std::vector<Write> writes; // in this order; each is a page, or a direct write when larger than the capacity
};

TEST_F(PagedStoreTest, LaterWriteWins) {
    const int32_t capacity = 4096;
    const OrderCase cases[] = {
        {"same position", {{100, 50}, {100, 50}}},
        {"same position, shorter", {{0, 100}, {0, 50}, {0, 75}}},
        {"later starts before the earlier", {{50, 100}, {0, 100}}},
        {"later inside the earlier", {{0, 200}, {50, 50}}},
        {"later covers the earlier", {{50, 50}, {0, 200}}},
        {"a chain", {{0, 100}, {50, 100}, {25, 50}, {140, 20}, {10, 5}}},
        {"adjacent, out of order", {{100, 100}, {0, 100}, {200, 1}}},
        {"large write over waiting pages", {{100, 100}, {1500, 100}, {0, 5000}}},
        {"large write ends inside a waiting page", {{4000, 200}, {0, 4100}}},
        {"page over a large write", {{0, 5000}, {10, 10}}},
        {"large, page, large", {{0, 4500}, {4400, 200}, {4450, 4500}}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        store_free(&store);
        const Bytes base = pattern(10000, 10);
        start_in_file_mode(capacity, base);
        Model model;
        model.write(0, base);
        uint32_t seed = 20;
        for (const Write& w : c.writes) {
            Bytes b = pattern(static_cast<size_t>(w.length), seed++);
            write_at(&store, w.at, b);
            model.write(static_cast<size_t>(w.at), b);
        }
        EXPECT_EQ(read_at(&store, 0, store.size), model.data);
        // And once more after the pages went out through a full table instead of a read.
        store_free(&store);
        start_in_file_mode(capacity, base);
        seed = 20;
        for (const Write& w : c.writes) write_at(&store, w.at, pattern(static_cast<size_t>(w.length), seed++));
        while (store.page_count < STORE_MAX_PAGES) write_at(&store, 9000, Bytes{1});
        write_at(&store, 9000, Bytes{1});
        model.write(9000, Bytes{1});
        EXPECT_EQ(store.page_count, 1);
        EXPECT_EQ(read_at(&store, 0, store.size), model.data);
    }
}

TEST_F(PagedStoreTest, RandomWorkAgreesWithAPlainArray) {
    for (int32_t capacity : {1, 100, 4096, 0x10000}) {
        SCOPED_TRACE(capacity);
        store_free(&store);
        store_init(&store, capacity);
        Model model;
        std::mt19937 rng(static_cast<uint32_t>(capacity));
        for (int op = 0; op < 3000; op++) {
            const size_t size = model.data.size();
            if (rng() % 3 != 0) {
                // Writes start within the data, so that nothing is left unwritten.
                int32_t at = static_cast<int32_t>(rng() % (size + 1));
                int32_t n = rng() % 20 == 0 ? static_cast<int32_t>(rng() % (3 * capacity + 10)) + 1
                                            : static_cast<int32_t>(rng() % 300) + 1;
                Bytes b = pattern(static_cast<size_t>(n), rng());
                write_at(&store, at, b);
                model.write(static_cast<size_t>(at), b);
            } else {
                int32_t at = static_cast<int32_t>(rng() % (size + 1));
                // A tiny buffer reads a byte or so at a time: keep those reads short.
                int32_t n = static_cast<int32_t>(rng() % (capacity < 100 ? 300 : 5000));
                Bytes want(model.data.begin() + at, model.data.begin() + std::min(size, static_cast<size_t>(at + n)));
                ASSERT_EQ(read_at(&store, at, n), want) << "op " << op;
            }
            ASSERT_LE(store.page_count, STORE_MAX_PAGES);
        }
        EXPECT_EQ(read_at(&store, 0, static_cast<int32_t>(model.data.size())), model.data);
    }
}

TEST_F(PagedStoreTest, BytesInTheFileAreScrambled) {
    store_init(&store, 1024);
    const std::string text(5000, 'A');
    const Bytes plain(text.begin(), text.end());
    write_at(&store, 0, Bytes(plain.begin(), plain.begin() + 1000)); // in memory
    write_at(&store, 1000, Bytes(plain.begin() + 1000, plain.end())); // the move, then direct
    write_at(&store, 10, Bytes(100, 'A'));                             // a page
    store_seek(&store, 0, 0);
    char c;
    store_read(&store, &c, 1); // the pages go out
    Bytes raw = read_file(store.file_path);
    ASSERT_EQ(raw.size(), plain.size());
    for (size_t i = 0; i < raw.size(); i++) ASSERT_EQ(raw[i], scramble_byte(plain[i])) << i;
    EXPECT_EQ(std::count(raw.begin(), raw.end(), 'A'), 0);
}

TEST_F(PagedStoreTest, CloseAllStoreFiles) {
    PagedStore a{}, b{}, in_memory{};
    store_init(&a, 100);
    store_init(&b, 100);
    store_init(&in_memory, 100);
    write_at(&a, 0, pattern(500, 11));
    write_at(&b, 0, pattern(500, 12));
    write_at(&b, 50, pattern(10, 13)); // a page still waiting
    write_at(&in_memory, 0, pattern(50, 14));
    const std::string path_a = a.file_path, path_b = b.file_path;
    EXPECT_NE(path_a, path_b);
    EXPECT_TRUE(held_open(path_a));
    EXPECT_TRUE(held_open(path_b));

    EXPECT_TRUE(close_all_store_files());
    for (StoreFile* e = store_files; e; e = e->next) EXPECT_EQ(e->fd, nullptr);
    EXPECT_FALSE(held_open(path_a));
    EXPECT_FALSE(held_open(path_b));
    // The stores stay usable for what is left to do: reads find nothing, and freeing
    // deletes the files without closing anything twice.
    EXPECT_EQ(read_at(&a, 0, 10).size(), 0u);
    EXPECT_TRUE(close_all_store_files()) << "nothing left to close";
    store_free(&a);
    store_free(&b);
    store_free(&in_memory);
    EXPECT_FALSE(exists(path_a));
    EXPECT_FALSE(exists(path_b));
    EXPECT_EQ(files_in_run_folder(), 0u);
}

TEST_F(PagedStoreTest, StoreFreeClosesItsOwnEntry) {
    store_init(&store, 10);
    write_at(&store, 0, pattern(20, 15));
    PlatFile* fd = store.fd;
    const std::string path = store.file_path;
    bool listed = false;
    for (StoreFile* e = store_files; e; e = e->next) listed |= e->fd == fd;
    EXPECT_TRUE(listed);
    store_free(&store);
    for (StoreFile* e = store_files; e; e = e->next) EXPECT_NE(e->fd, fd);
    EXPECT_FALSE(held_open(path));
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(close_all_store_files());
}

TEST_F(PagedStoreTest, StoresOnSeveralThreads) {
    constexpr int kThreads = 6;
    std::vector<std::string> paths(kThreads);
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    // A freed store's name may be handed out again, so the names are compared while every
    // store still holds its file: on a busy machine the threads may otherwise run one by one.
    std::barrier all_open(kThreads);
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &paths, &good, &all_open] {
            PagedStore s{};
            store_init(&s, 1000);
            const Bytes data = pattern(20000, static_cast<uint32_t>(t));
            for (int32_t at = 0; at < 20000; at += 500)
                store_write(&s, data.data() + at, 500);
            paths[static_cast<size_t>(t)] = s.file_path;
            Bytes back(20000);
            store_seek(&s, 0, 0);
            good[static_cast<size_t>(t)] = store_read(&s, back.data(), 20000) == 20000 && back == data;
            all_open.arrive_and_wait();
            store_free(&s);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; t++) EXPECT_TRUE(good[static_cast<size_t>(t)]) << t;
    EXPECT_EQ(files_in_run_folder(), 0u);
}

TEST_F(PagedStoreTest, StoresThatSpillAtOnceEachMakeTheirOwnFile) {
    // Every thread's stores move to their files at the same moment, so the temporary
    // folder is asked for many new files at once: each must come back made and open
    // under a name of its own, never a name another store was handed too.
    constexpr int kThreads = 16, kStores = 4;
    constexpr int32_t kCapacity = 64, kSize = 3000;
    std::vector<std::string> paths(kThreads * kStores);
    std::vector<int> good(kThreads * kStores, 0);
    std::barrier start(kThreads), all_open(kThreads + 1), checked(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            PagedStore s[kStores] = {};
            for (auto& one : s) store_init(&one, kCapacity);
            start.arrive_and_wait();
            for (int i = 0; i < kStores; i++) {
                const size_t k = static_cast<size_t>(t * kStores + i);
                const Bytes data = pattern(kSize, static_cast<uint32_t>(k));
                store_write(&s[i], data.data(), kSize);
                paths[k] = s[i].file_path;
                Bytes back(kSize);
                store_seek(&s[i], 0, 0);
                good[k] = !s[i].in_memory && store_read(&s[i], back.data(), kSize) == kSize && back == data;
            }
            all_open.arrive_and_wait();
            checked.arrive_and_wait();
            for (auto& one : s) store_free(&one);
        });
    all_open.arrive_and_wait();
    EXPECT_EQ(files_in_run_folder(), paths.size());
    checked.arrive_and_wait();
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
    for (size_t k = 0; k < good.size(); k++) EXPECT_TRUE(good[k]) << paths[k];
    EXPECT_EQ(files_in_run_folder(), 0u);
}

TEST_F(PagedStoreDeathTest, CapacityOfZeroOrLessEndsTheRun) {
    for (int32_t capacity : {0, -1, INT_MIN}) {
        SCOPED_TRACE(capacity);
        std::string package = root / "setup";
        EXPECT_EXIT(
            {
                g_run.quiet_mode = 1;
                g_run.package_path = package.data();
                PagedStore s{};
                store_init(&s, capacity);
                exit(0);
            },
            ::testing::ExitedWithCode(6717 & 0xFF), "");
        EXPECT_NE(error_log_text(package).find(".6717.160.12.2.25021"), std::string::npos);
    }
}

} // namespace
