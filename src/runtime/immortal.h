// Static storage for an object that is made once and never destroyed.
//
// The library may be called while its process exits -- from an atexit
// handler, or from a host thread still running when exit() destroys static
// objects -- and its pool threads run until the process ends.  So nothing it
// keeps may have a destructor registered at exit: what would be a static
// object lives in an immortal<T>, whose own destructor is trivial.
#pragma once

#include <new>
#include <utility>

namespace cpulinear {

template <class T>
class immortal {
public:
    template <class... Args>
    explicit immortal(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    immortal(const immortal&) = delete;
    immortal& operator=(const immortal&) = delete;

    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() noexcept { return &**this; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace cpulinear
