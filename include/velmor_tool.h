/* What the command-line tool asks of the library beyond the twelve exports.
 * Not exported from the DLL or the shared library: the tool links the
 * library statically. */
#ifndef VELMOR_TOOL_H
#define VELMOR_TOOL_H

#include "velmor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a save through velmor_close_keeping_fast_start went. */
typedef struct velmor_save_report {
    int saved;              /* the change is in the file */
    int movie_was_first;    /* the movie atom lay before the media before the save */
    int movie_is_first;     /* ... and after it */
    int optimized;          /* the file was optimized after the save */
    unsigned optimize_status; /* the status of a refused optimization (0 when none) */
    unsigned save_status;   /* the status of a failed save */
    int replaced;           /* the save failed because another program replaced the file */
    int out_of_memory;      /* the save failed for want of memory or address space */
} velmor_save_report_t;

/* CloseM4A of a handle from WriteM4A, reporting how the save went. With
 * `optimize` nonzero, a save that moved the movie atom behind the media is
 * followed by an optimization done while the save's lock is still held, so
 * that no other save can come between them. Returns what CloseM4A returns:
 * true when the save is done, whatever became of the optimization. */
VELMOR_BOOL velmor_close_keeping_fast_start(void* handle, int optimize,
                                            velmor_save_report_t* report);

/* OptimizeM4A of `source` in place, with the status of a refusal in *status:
 * 0 on success and when writing the new file failed (the disk full, say),
 * 24 when the file's structure is one the copy cannot rewrite faithfully,
 * otherwise a code of velmor.h's table (7: the file could not be opened, or
 * another program holds or changed it; 15: the new file could not take its
 * place). With `followLinks` 0 a link at `source` is not followed:
 * the file it names is never replaced (for a path the tool made itself, in
 * a folder others may change). */
VELMOR_BOOL velmor_optimize_with_status(const velmor_char_t* source, int followLinks,
                                        unsigned* status);

#ifdef __cplusplus
}
#endif

#endif
