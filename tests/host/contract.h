/* The host's contract with the library, checked the way a host program meets
 * it: through the twelve exports only, whichever way the host reached them
 * (loaded by name, or linked through velmor.h and the import library). */
#ifndef VELMOR_TESTS_HOST_CONTRACT_H
#define VELMOR_TESTS_HOST_CONTRACT_H

#include "velmor.h"

typedef struct host_exports {
    double(VELMOR_CALL* version)(void);
    VELMOR_BOOL(VELMOR_CALL* read)(velmor_info_t*);
    VELMOR_BOOL(VELMOR_CALL* write)(velmor_info_t*);
    VELMOR_BOOL(VELMOR_CALL* close)(void*);
    VELMOR_BOOL(VELMOR_CALL* optimize)(const velmor_char_t*, const velmor_char_t*);
    VELMOR_BOOL(VELMOR_CALL* get_meta)(predefined_meta_t*);
    VELMOR_BOOL(VELMOR_CALL* set_meta)(predefined_meta_t*);
    VELMOR_BOOL(VELMOR_CALL* set_custom)(void*, const char*, uint32_t, uint32_t, const void*);
    VELMOR_BOOL(VELMOR_CALL* get_custom)(void*, custom_meta_t*);
    VELMOR_BOOL(VELMOR_CALL* custom_has_data)(void*, const char*);
    VELMOR_BOOL(VELMOR_CALL* cover_count)(void*, uint16_t*);
    VELMOR_BOOL(VELMOR_CALL* delete_meta)(void*);
} host_exports;

#ifdef __cplusplus
extern "C" {
#endif

/* Runs every check on `source` (an MP4 audio file with tags, left as it is)
 * and `scratch` (a path the checks may write); both are narrow paths of
 * ASCII characters. Prints a line per failure and returns their number. */
int run_host_contract(const host_exports* e, const char* source, const char* scratch);

#ifdef __cplusplus
}
#endif

#endif
