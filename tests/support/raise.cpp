/*
 * Runs an action and turns a thrown M4AError pointer into an ErrorInfo that owns copies of its
 * texts.
 */
#include "support/raise.h"

#include "foundation/error.h"

namespace velmor {
namespace test {

ErrorInfo Raise(const std::function<void()>& action) {
    ErrorInfo info;
    try {
        action();
    } catch (M4AError* e) {
        info.raised = true;
        if (e) {
            info.number = e->errorNumber;
            info.empty = e->errorNumber == 0 && e->text == nullptr && e->place == nullptr;
            if (e->text) info.text = e->text;
            if (e->place) info.place = e->place;
        }
        // Release comes last, because the fields above are read through e.
        M4AError::Release(e);
    }
    return info;
}

}  // namespace test
}  // namespace velmor
