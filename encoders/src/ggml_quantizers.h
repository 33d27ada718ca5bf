// ggml's quantizers as the encoders call them: their one-time tables made
// from memory that is known to be there, and an abort of ggml's turned into
// a refusal instead of the end of the host process.
#ifndef CPU_LINEAR_ENCODERS_GGML_QUANTIZERS_H
#define CPU_LINEAR_ENCODERS_GGML_QUANTIZERS_H

#include <cstdint>

namespace cpulinear_encoders {

// Makes ggml's search tables for `type` (the IQ types have them) once per
// process.  False, with nothing made, when the memory they take cannot be
// had; a later call tries again.  True at once for the types without tables.
bool ggml_tables_ready(int32_t type);

// ggml_quantize_chunk of `rows` rows of K weights into dst.  False when ggml
// aborted (the rows already written stay so).  The tables must be ready.
bool ggml_quantize_rows(int32_t type, const float* w, int64_t rows, int64_t K, void* dst);

}  // namespace cpulinear_encoders

#endif  // CPU_LINEAR_ENCODERS_GGML_QUANTIZERS_H
