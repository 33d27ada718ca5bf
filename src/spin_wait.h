// Spin-wait helpers shared by the pool, the quantization barrier and the
// caller's wait for the pool.
#pragma once

#include <immintrin.h>
#include <sched.h>

namespace cpulinear {

// Pauses before a spinning thread gives its processor away.  With more
// runnable threads than processors a pure spin starves the thread it waits
// for, and a woken thread is often placed on the spinner's processor; a yield
// after this many fruitless pauses lets it run without a scheduler slice.
inline constexpr int SPIN_PAUSES_BEFORE_YIELD = 4096;

// Spins with pause until done() holds, yielding after every
// SPIN_PAUSES_BEFORE_YIELD pauses without success.  Never sleeps.
template <class Done>
inline void spin_until(Done done) {
    int pauses = 0;
    while (!done()) {
        _mm_pause();
        if (++pauses == SPIN_PAUSES_BEFORE_YIELD) {
            pauses = 0;
            sched_yield();
        }
    }
}

}  // namespace cpulinear
