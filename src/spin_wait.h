// Spin-wait helpers shared by the pool, the quantization barrier and the
// caller's wait for its helpers.
#pragma once

#include <immintrin.h>
#include <sched.h>

namespace cpulinear {

// Pauses before a spinning thread gives its processor away.  With more
// runnable threads than processors a pure spin starves the thread it waits
// for; a yield costs a system call and nothing else when no other thread
// wants the processor.  A pause is about 28 ns on the development machine
// (Zen), so this is about 7 us of spinning between yields.
inline constexpr int SPIN_PAUSES_BEFORE_YIELD = 256;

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
