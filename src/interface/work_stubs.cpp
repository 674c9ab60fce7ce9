// NOT YET BUILT: stand-ins for the work behind the exports whose parts of
// the library do not exist yet. Each returns false, so the exports load and
// fail cleanly. Whoever provides one of these functions in its own source
// deletes its stand-in here.
#include "interface/frame.h"

namespace velmor {


}  // namespace velmor
