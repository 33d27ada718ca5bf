// Whether a ggml figure can be trusted.  ggml's barrier spins without ever
// giving its processor away: when two of its threads share a processor (the
// machine busy, or more threads than processors), each barrier waits for the
// descheduled one to get a whole scheduler slice back, and the call takes a
// whole number of slices, whatever its work.  Such a figure says nothing of
// ggml's speed; it is marked unsound and kept out of every ratio and goal.
#pragma once

#include "results.h"

namespace bench {

// At least half of the samples lie on whole scheduler slices.
bool on_whole_slices(const timing& t);

// Judges every ggml figure of a many-thread row: unsound when its median is
// above the same figure's 1-thread median divided by min(3, threads / 5)
// (15 threads: a third of the 1-thread time), or when it lies on whole
// slices.  1-thread figures have no barrier partner and are sound.
// The noisy case's quiet ggml time is judged the same way, against the
// layer's 1-thread ggml figure of the same build when the run has one.
void judge_ggml_figures(run_results& r);

}  // namespace bench
