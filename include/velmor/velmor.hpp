// The whole C++ interface of velmor: the file object and its items, tracks
// and saving (velmor/file.h), the atom tree (velmor/atoms.h), the views of a
// handle of velmor.h (velmor/handle.h), the item catalogue (velmor/items.h),
// and the status codes and the error (velmor/status.h).
#ifndef VELMOR_HPP
#define VELMOR_HPP

#include "velmor/atoms.h"
#include "velmor/file.h"
#include "velmor/handle.h"
#include "velmor/items.h"
#include "velmor/status.h"

#endif
