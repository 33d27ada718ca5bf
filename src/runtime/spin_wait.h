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
// (Zen), so this is about 30 us of spinning between yields.  Measured with a
// pool of 8 on 2 processors against 2 threads (q4_k 4096 x 4096, M = 4):
// 64, 256 and 4096 pauses were within the noise of a shared machine, 64 the
// worst; 1024 keeps the cost of the yields below 1 % when nothing waits.
inline constexpr int SPIN_PAUSES_BEFORE_YIELD = 1024;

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
