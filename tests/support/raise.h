// Catching the library's error in tests: what an action raised, copied out
// of the error, which is then released.
#ifndef VELMOR_TESTS_SUPPORT_RAISE_H
#define VELMOR_TESTS_SUPPORT_RAISE_H

#include <cstdint>
#include <functional>
#include <string>

namespace velmor {
namespace test {

// What an action raised.
struct ErrorInfo {
    bool raised = false;
    bool empty = false;  // all fields zero
    int32_t number = 0;
    std::string text;
    std::string place;
};

// Runs `action` and reports the error it raised, if any (released here).
ErrorInfo Raise(const std::function<void()>& action);

// True when `action` raised the empty error.
inline bool RaisesEmpty(const std::function<void()>& action) { return Raise(action).empty; }

}  // namespace test
}  // namespace velmor

#endif
