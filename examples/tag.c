/* A C host of velmor: prints the stream summary and the tags of an MPEG-4
 * audio file, then sets its title and saves it.
 *
 * usage: tag_c FILE TITLE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "velmor.h"

/* Paths go to the library as UTF-16: this converts the UTF-8 (on Windows
 * the ANSI, which for ASCII is the same) of the command line. */
static velmor_char_t* utf16_path(const char* s) {
    size_t n = strlen(s), i = 0, k = 0;
    velmor_char_t* out = malloc((n + 1) * sizeof *out);
    if (!out) return NULL;
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        unsigned long cp = c;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (more) cp = c & (0x3F >> more);
        for (++i; more > 0 && i < n; --more, ++i) cp = cp << 6 | ((unsigned char)s[i] & 0x3F);
        if (cp >= 0x10000) {
            out[k++] = (velmor_char_t)(0xD800 + ((cp - 0x10000) >> 10));
            out[k++] = (velmor_char_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[k++] = (velmor_char_t)cp;
        }
    }
    out[k] = 0;
    return out;
}

/* The library allocates the text copies it hands out from the process heap. */
static void give_back(char* text) {
#if defined(_WIN32)
    HeapFree(GetProcessHeap(), 0, text);
#else
    free(text);
#endif
}

static void print_text(void* handle, unsigned code, const char* label) {
    predefined_meta_t meta;
    memset(&meta, 0, sizeof meta);
    meta.handle = handle;
    meta.type = (uint8_t)code;
    if (GetPredefinedMeta(&meta) && meta.text) {
        printf("%-9s %s\n", label, meta.text);
        give_back(meta.text);
    }
}

static void print_tags(void* handle) {
    predefined_meta_t meta;
    uint16_t pictures = 0, i;

    print_text(handle, 13, "title:");
    print_text(handle, 14, "artist:");
    print_text(handle, 15, "album:");
    memset(&meta, 0, sizeof meta);
    meta.handle = handle;
    meta.type = 0; /* trkn */
    if (GetPredefinedMeta(&meta) && meta.value) printf("%-9s %u/%u\n", "track:", meta.value, meta.total);
    memset(&meta, 0, sizeof meta);
    meta.handle = handle;
    meta.type = 12; /* the genre: a gnre number, or a text */
    if (GetPredefinedMeta(&meta)) {
        if (meta.text) {
            printf("%-9s %s\n", "genre:", meta.text);
            give_back(meta.text);
        } else if (meta.length) {
            printf("%-9s gnre %u\n", "genre:", (unsigned)meta.length);
        }
    }
    if (GetCoverArtCount(handle, &pictures)) {
        for (i = 0; i < pictures; ++i) {
            custom_meta_t picture;
            memset(&picture, 0, sizeof picture);
            picture.itemName = "cover";
            picture.index = i;
            if (GetCustom(handle, &picture) && picture.lengthRef)
                printf("%-9s %u: %lu bytes\n", "picture:", (unsigned)i + 1,
                       (unsigned long)*picture.lengthRef);
        }
    }
    printf("%-9s %s\n", "MOOD:", CustomHasData(handle, "MOOD") ? "a freeform item" : "none");
}

int main(int argc, char** argv) {
    velmor_info_t info;
    predefined_meta_t title;
    velmor_char_t* path;

    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE TITLE\n", argv[0]);
        return 2;
    }
    path = utf16_path(argv[1]);
    if (!path) return 1;
    printf("library:  %.1f\n", M4AQueryDLLVersion());

    /* Read: the summary, then the tags. */
    memset(&info, 0, sizeof info);
    info.path = path;
    if (!ReadM4A(&info)) {
        fprintf(stderr, "%s: cannot read (status %u)\n", argv[1], info.channels);
        free(path);
        return 1;
    }
    printf("%-9s %.0f s, %lu kbit/s, %lu Hz, %u channels, sample count %lu\n", "audio:", info.duration,
           (unsigned long)info.bitrate, (unsigned long)info.sampleRate, info.channels,
           (unsigned long)info.sampleCount);
    print_tags(info.handle);
    CloseM4A(info.handle);

    /* Write: a handle for saving, the new title, and CloseM4A saves. */
    memset(&info, 0, sizeof info);
    info.path = path;
    if (!WriteM4A(&info)) {
        fprintf(stderr, "%s: cannot open for saving (status %u)\n", argv[1], info.channels);
        free(path);
        return 1;
    }
    memset(&title, 0, sizeof title);
    title.handle = info.handle;
    title.type = 13; /* the title, ©nam */
    title.text = argv[2];
    if (!SetPredefinedMeta(&title)) {
        fprintf(stderr, "%s: the title was refused\n", argv[1]);
        CloseM4A(info.handle);
        free(path);
        return 1;
    }
    if (!CloseM4A(info.handle)) {
        fprintf(stderr, "%s: not saved\n", argv[1]);
        free(path);
        return 1;
    }
    printf("saved with the title \"%s\"\n", argv[2]);
    free(path);
    return 0;
}
