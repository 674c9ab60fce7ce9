/* The checks of contract.h. Every call below is one velmor.h allows, and each
 * checks that a false CloseM4A leaves no dangling handle and that a value the
 * library never issued, or has released, is refused without being touched. */
#include "contract.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif

static int failures;

#define CHECK(condition, what)                                          \
    do {                                                                \
        if (!(condition)) {                                             \
            printf("FAIL: %s (line %d)\n", what, __LINE__);            \
            ++failures;                                                 \
        }                                                               \
    } while (0)

/* The path as the exports take it: each ASCII byte widened. */
static velmor_char_t* widen(const char* path) {
    size_t n = strlen(path), i;
    velmor_char_t* wide = (velmor_char_t*)malloc((n + 1) * sizeof(velmor_char_t));
    if (!wide) return NULL;
    for (i = 0; i <= n; ++i) wide[i] = (velmor_char_t)(unsigned char)path[i];
    return wide;
}

typedef struct bytes {
    unsigned char* data;
    size_t size;
} bytes;

static bytes read_file(const char* path) {
    bytes b = {NULL, 0};
    FILE* f = fopen(path, "rb");
    long size;
    if (!f) return b;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        b.data = (unsigned char*)malloc((size_t)size + 1);
        if (b.data && fread(b.data, 1, (size_t)size, f) == (size_t)size) {
            b.size = (size_t)size;
        } else {
            free(b.data);
            b.data = NULL;
        }
    }
    fclose(f);
    return b;
}

static int write_file(const char* path, const bytes* b, const char* mode) {
    FILE* f = fopen(path, mode);
    int ok;
    if (!f) return 0;
    ok = fwrite(b->data, 1, b->size, f) == b->size;
    return fclose(f) == 0 && ok;
}

static int same_bytes(const bytes* a, const bytes* b) {
    return a->data && b->data && a->size == b->size && memcmp(a->data, b->data, a->size) == 0;
}

static void give_back(char* text) {
#if defined(_WIN32)
    if (text) HeapFree(GetProcessHeap(), 0, text);
#else
    free(text);
#endif
}

typedef struct opened {
    velmor_char_t* wide;
    velmor_info_t info;
    int ok;
} opened;

static opened open_file(const host_exports* e, const char* path, int for_saving) {
    opened o;
    memset(&o, 0, sizeof o);
    o.wide = widen(path);
    o.info.path = o.wide;
    o.ok = o.wide && (for_saving ? e->write(&o.info) : e->read(&o.info));
    return o;
}

static int set_title(const host_exports* e, void* handle, const char* title) {
    predefined_meta_t m;
    memset(&m, 0, sizeof m);
    m.handle = handle;
    m.type = 13;
    m.text = (char*)title;
    return e->set_meta(&m);
}

/* The title of the file, or an empty text when it has none or cannot be
 * read; the caller frees it. */
static char* title_of(const host_exports* e, const char* path) {
    opened o = open_file(e, path, 0);
    char* copy = (char*)calloc(1, 1);
    if (o.ok) {
        predefined_meta_t m;
        memset(&m, 0, sizeof m);
        m.handle = o.info.handle;
        m.type = 13;
        if (e->get_meta(&m) && m.text) {
            free(copy);
            copy = (char*)malloc(m.length + 1);
            if (copy) {
                memcpy(copy, m.text, m.length);
                copy[m.length] = 0;
            }
            give_back(m.text);
        }
        CHECK(e->close(o.info.handle), "CloseM4A of a reader");
    }
    free(o.wide);
    return copy;
}

/* Every export that takes a handle, given one that is not live, returns
 * false and leaves the host's records as they were. */
static void check_refused(const host_exports* e, void* handle, const char* what) {
    static char marker[] = "marker";
    predefined_meta_t m;
    custom_meta_t c, before;
    uint16_t count = 7;
    char line[160];
    const unsigned char picture[4] = {0xFF, 0xD8, 0xFF, 0xE0};

    memset(&m, 0x5A, sizeof m);
    m.handle = handle;
    m.type = 13;
    m.text = marker;
    m.length = 0x12345678u;
    m.value = 0x4444;
    m.total = 0x5555;
    snprintf(line, sizeof line, "GetPredefinedMeta refuses %s", what);
    CHECK(!e->get_meta(&m), line);
    snprintf(line, sizeof line, "GetPredefinedMeta leaves the record for %s", what);
    CHECK(m.text == marker && m.length == 0x12345678u && m.value == 0x4444 &&
              m.total == 0x5555,
          line);
    m.type = 0;
    snprintf(line, sizeof line, "SetPredefinedMeta refuses %s", what);
    CHECK(!e->set_meta(&m), line);

    memset(&c, 0x5A, sizeof c);
    c.itemName = "cover";
    c.index = 0;
    memcpy(&before, &c, sizeof c);
    snprintf(line, sizeof line, "GetCustom refuses %s and leaves the record", what);
    CHECK(!e->get_custom(handle, &c) && memcmp(&before, &c, sizeof c) == 0, line);
    snprintf(line, sizeof line, "SetCustom refuses %s", what);
    CHECK(!e->set_custom(handle, "cover", 0, sizeof picture, picture), line);
    snprintf(line, sizeof line, "CustomHasData refuses %s", what);
    CHECK(!e->custom_has_data(handle, "cover"), line);
    snprintf(line, sizeof line, "GetCoverArtCount refuses %s and leaves the count", what);
    CHECK(!e->cover_count(handle, &count) && count == 7, line);
    snprintf(line, sizeof line, "DeleteMeta refuses %s", what);
    CHECK(!e->delete_meta(handle), line);
    snprintf(line, sizeof line, "CloseM4A refuses %s", what);
    CHECK(!e->close(handle), line);
}

/* Values the library never issued: small numbers, an address of the host's
 * own memory full of junk, and a block the host has freed. */
static void check_made_up_handles(const host_exports* e) {
    unsigned char junk[64];
    void* block = malloc(64);
    /* The address alone outlives the block: the library must not use it. */
    uintptr_t freed = (uintptr_t)block;
    memset(junk, 0xA5, sizeof junk);
    check_refused(e, NULL, "a null handle");
    check_refused(e, (void*)(uintptr_t)1, "the value 1");
    check_refused(e, (void*)(uintptr_t)0xDEADBEE0u, "a made-up address");
    check_refused(e, junk, "the host's own memory");
    free(block);
    check_refused(e, (void*)freed, "a block the host freed");
}

/* A reader's handle, closed: a second close and any other use are refused. */
static void check_closed_reader(const host_exports* e, const char* source) {
    opened o = open_file(e, source, 0);
    uint16_t count = 0;
    CHECK(o.ok, "ReadM4A of the source");
    if (o.ok) {
        CHECK(e->cover_count(o.info.handle, &count), "GetCoverArtCount on a live handle");
        CHECK(e->close(o.info.handle), "CloseM4A of a reader");
        check_refused(e, o.info.handle, "a closed reader's handle");
    }
    free(o.wide);
}

/* Another program changes the file between WriteM4A and CloseM4A: the close
 * writes nothing and says false, the handle is discarded (refused by every
 * other export, its lock gone), and the next close releases it, false again,
 * writing nothing. A host that opens the file again saves. */
static void check_changed_by_another_program(const host_exports* e, const char* source,
                                             const char* scratch) {
    bytes original = read_file(source), theirs = {NULL, 0}, after = {NULL, 0};
    static const unsigned char free_atom[16] = {0, 0, 0, 16, 'f', 'r', 'e', 'e'};
    bytes extra = {(unsigned char*)free_atom, sizeof free_atom};
    opened first, again;
    uint16_t count = 7;
    memset(&again, 0, sizeof again);
    char* title;
    CHECK(original.data && write_file(scratch, &original, "wb"), "copy of the source");
    first = open_file(e, scratch, 1);
    CHECK(first.ok, "WriteM4A of the copy");
    if (!first.ok) goto done;
    CHECK(set_title(e, first.info.handle, "lost"), "SetPredefinedMeta on a live handle");
    CHECK(write_file(scratch, &extra, "ab"), "another program appends to the file");
    theirs = read_file(scratch);
    CHECK(!e->close(first.info.handle), "CloseM4A of a file another program changed");
    after = read_file(scratch);
    CHECK(same_bytes(&theirs, &after), "the changed file is not written");
    free(after.data);
    CHECK(!e->cover_count(first.info.handle, &count) && count == 7,
          "a discarded handle is refused by GetCoverArtCount");
    CHECK(!set_title(e, first.info.handle, "refused"), "a discarded handle takes no tag");

    again = open_file(e, scratch, 1);
    CHECK(again.ok, "WriteM4A again: the discarded handle holds no lock");
    if (again.ok) {
        CHECK(set_title(e, again.info.handle, "saved"), "SetPredefinedMeta after reopening");
        CHECK(e->close(again.info.handle), "CloseM4A after reopening");
        check_refused(e, again.info.handle, "a closed writer's handle");
    }
    free(again.wide);
    title = title_of(e, scratch);
    CHECK(title && strcmp(title, "saved") == 0, "the second save holds the title");
    free(title);

    after = read_file(scratch);
    CHECK(!e->close(first.info.handle), "the close that releases a discarded handle");
    free(theirs.data);
    theirs = read_file(scratch);
    CHECK(same_bytes(&theirs, &after), "releasing a discarded handle writes nothing");
    free(after.data);
    check_refused(e, first.info.handle, "a released handle");
done:
    free(theirs.data);
    free(first.wide);
    free(original.data);
}

/* WriteM4A and CustomHasData, the two exports with decorated names, in a
 * save: a picture set, seen by both, saved and read back. */
static void check_save_with_picture(const host_exports* e, const char* source,
                                    const char* scratch) {
    static const unsigned char jpeg[8] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F'};
    bytes original = read_file(source);
    opened o, r;
    uint16_t count = 0;
    custom_meta_t c;
    CHECK(original.data && write_file(scratch, &original, "wb"), "copy of the source");
    o = open_file(e, scratch, 1);
    CHECK(o.ok, "WriteM4A of the copy");
    if (o.ok) {
        CHECK(o.info.fileSize == original.size, "WriteM4A reports the file size");
        CHECK(e->delete_meta(o.info.handle), "DeleteMeta");
        CHECK(!e->custom_has_data(o.info.handle, "cover"), "no picture after DeleteMeta");
        CHECK(e->set_custom(o.info.handle, "cover", 0, sizeof jpeg, jpeg), "SetCustom");
        CHECK(e->custom_has_data(o.info.handle, "cover"), "CustomHasData sees the picture");
        CHECK(e->close(o.info.handle), "CloseM4A saves");
        CHECK(!e->close(o.info.handle), "a second CloseM4A is refused");
    }
    r = open_file(e, scratch, 0);
    CHECK(r.ok, "ReadM4A of the saved copy");
    if (r.ok) {
        CHECK(e->cover_count(r.info.handle, &count) && count == 1, "one picture saved");
        memset(&c, 0, sizeof c);
        c.itemName = "cover";
        CHECK(e->get_custom(r.info.handle, &c) && c.lengthRef && *c.lengthRef == sizeof jpeg &&
                  memcmp(c.payload, jpeg, sizeof jpeg) == 0,
              "the picture reads back");
        CHECK(e->close(r.info.handle), "CloseM4A of the reader");
    }
    free(o.wide);
    free(r.wide);
    free(original.data);
}

int run_host_contract(const host_exports* e, const char* source, const char* scratch) {
    /* The single-precision 1.7 widened without rounding. Both sides are held
     * as doubles: on x87 a strict C compiler keeps a literal at long double
     * precision, where 1.70000004768371582 is not that value. */
    const double expected = 1.70000004768371582;
    double v = e->version();
    failures = 0;
    CHECK(v == expected, "M4AQueryDLLVersion");
    check_made_up_handles(e);
    check_closed_reader(e, source);
    check_changed_by_another_program(e, source, scratch);
    check_save_with_picture(e, source, scratch);
    remove(scratch);
    return failures;
}
